// Our own plain marks for the channels (a tinted tile with one character).
import type { ChannelKey } from "./remoteRules";

const MARKS: Record<ChannelKey, { text: string; tint: string }> = {
  wechat: { text: "K", tint: "#4f5bd5" },
  weixin_bot: { text: "微", tint: "#2fa66a" },
  dingtalk: { text: "钉", tint: "#3a7bf0" },
  feishu: { text: "飞", tint: "#22a3a3" },
  siri: { text: "S", tint: "#9b59d0" },
};

export function ChannelMark({ channel }: { channel: ChannelKey }) {
  const m = MARKS[channel];
  return (
    <span className="channel-mark" style={{ background: m.tint }} aria-hidden>
      {m.text}
    </span>
  );
}
