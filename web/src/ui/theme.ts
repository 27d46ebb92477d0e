// The one theme of the pages.
import type { ThemeConfig } from "antd";

export const kestroTheme: ThemeConfig = {
  token: {
    colorPrimary: "#4f5bd5",
    borderRadius: 10,
    fontFamily: '"PingFang SC", "Noto Sans CJK SC", "Microsoft YaHei", system-ui, sans-serif',
    fontSize: 14,
  },
};
