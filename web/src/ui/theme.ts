// The one theme of the pages.
import type { ThemeConfig } from "antd";

import "./page.css";

export const kestroTheme: ThemeConfig = {
  token: {
    colorPrimary: "#4f5bd5",
    borderRadius: 10,
    // The stack of page.css.
    fontFamily: "var(--kx-font)",
    fontSize: 14,
  },
};
