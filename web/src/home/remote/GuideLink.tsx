// A link to one of the maker's guide pages, opened in the system browser.
import { Button } from "antd";

import { openUrl } from "../../services/app";
import { pageSettings } from "../../services/settings";

export function GuideLink({ guide, children }: { guide: "dingtalk" | "feishu" | "siri"; children: string }) {
  const url = pageSettings().guides[guide];
  return (
    <Button type="link" className="guide-link" disabled={!url} onClick={() => void openUrl(url).catch(() => undefined)}>
      {children}
    </Button>
  );
}
