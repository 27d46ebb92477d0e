// The Siri control key route: a guide of three steps and the key.
import { Alert, Tag } from "antd";

import { useUserStore } from "../../stores/useUserStore";
import { ChannelMark } from "./ChannelMark";
import { GuideLink } from "./GuideLink";
import { SiriKeyPanel } from "./SiriKeyPanel";
import "./remote.css";

const STEPS = [
  { title: "打开快捷指令", text: "在 iPhone 上打开「快捷指令」App，添加 Kestro 快捷指令" },
  { title: "填入控制密钥", text: "复制下方的控制密钥，粘贴到快捷指令的密钥设置中" },
  { title: "对 Siri 说话", text: "说出快捷指令的名称，即可用语音远程控制 Kestro" },
];

export default function SiriRouteView() {
  const bound = useUserStore((s) => typeof s.userInfo.siriSt === "string" && s.userInfo.siriSt !== "");
  return (
    <div className="home-page" id="siri-route">
      <div className="home-page-inner">
        <h1 className="home-page-title">远程控制</h1>
        <div className="channel-route-head">
          <ChannelMark channel="siri" />
          <strong>Siri</strong>
          <Tag className="channel-badge" color={bound ? "success" : "default"}>
            {bound ? "已绑定" : "待配置"}
          </Tag>
          <GuideLink guide="siri">查看 Siri 快捷指令教程</GuideLink>
        </div>
        <div className="channel-route-card">
          <div className="siri-steps">
            {STEPS.map((s, i) => (
              <div className="siri-step" key={s.title}>
                <div className="siri-step-figure">{i + 1}</div>
                <strong>{s.title}</strong>
                <p>{s.text}</p>
              </div>
            ))}
          </div>
        </div>
        <div className="channel-route-card">
          <h2>控制密钥</h2>
          <Alert
            type="warning"
            showIcon
            className="siri-warning"
            title="控制密钥可以远程控制这台电脑，请勿泄露给他人。"
            style={{ marginBottom: 14 }}
          />
          <SiriKeyPanel />
        </div>
      </div>
    </div>
  );
}
