// The DingTalk and Feishu routes: the two credentials, handed to the
// application for the gateway's configuration and kept in the store.
import { App, Button, Input, Tag } from "antd";
import { useEffect, useState } from "react";

import { invoke } from "../../shell";
import { pageStore } from "../../services/pageStore";
import { ChannelMark } from "./ChannelMark";
import { GuideLink } from "./GuideLink";
import { CREDENTIAL_KEYS, failureText, type CredentialChannel } from "./remoteRules";
import "./remote.css";

const TEXTS = {
  dingtalk: {
    name: "钉钉",
    command: "set_dingtalk_config",
    args: ["clientId", "clientSecret"],
    labels: ["Client ID", "Client Secret"],
    incomplete: "请填写完整的 Client ID 和 Client Secret",
    success: "钉钉绑定成功",
    failure: "钉钉绑定失败，请稍后重试",
    readFailed: "读取钉钉配置失败:",
    bindFailed: "绑定钉钉失败:",
    guide: "查看钉钉配置教程",
  },
  feishu: {
    name: "飞书",
    command: "set_feishu_config",
    args: ["appId", "appSecret"],
    labels: ["App ID", "App Secret"],
    incomplete: "请填写完整的 App ID 和 App Secret",
    success: "飞书绑定成功",
    failure: "飞书绑定失败，请稍后重试",
    readFailed: "读取飞书配置失败:",
    bindFailed: "绑定飞书失败:",
    guide: "查看飞书配置教程",
  },
} as const;

export function CredentialRoute({ channel }: { channel: CredentialChannel }) {
  const { message } = App.useApp();
  const t = TEXTS[channel];
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [saved, setSaved] = useState<[string, string]>(["", ""]);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    const [ka, kb] = CREDENTIAL_KEYS[channel];
    Promise.all([pageStore.get(ka), pageStore.get(kb)]).then(
      ([a, b]) => {
        if (!alive) return;
        const text = (v: unknown) => (typeof v === "string" ? v : "");
        setFirst(text(a));
        setSecond(text(b));
        setSaved([text(a), text(b)]);
      },
      (e) => console.error(t.readFailed, e),
    );
    return () => {
      alive = false;
    };
  }, [channel, t.readFailed]);

  const submit = async () => {
    const a = first.trim();
    const b = second.trim();
    if (!a || !b) {
      void message.warning(t.incomplete);
      return;
    }
    setBusy(true);
    try {
      const result = await invoke<unknown>(t.command, { [t.args[0]]: a, [t.args[1]]: b });
      const [ka, kb] = CREDENTIAL_KEYS[channel];
      await Promise.all([pageStore.set(ka, a), pageStore.set(kb, b)]);
      setSaved([a, b]);
      void message.success(typeof result === "string" && result ? result : t.success);
    } catch (e) {
      console.error(t.bindFailed, e);
      void message.error(failureText(e, t.failure));
    } finally {
      setBusy(false);
    }
  };

  const bound = saved[0] !== "" && saved[1] !== "";
  return (
    <div className="home-page" id={`${channel}-route`}>
      <div className="home-page-inner">
        <h1 className="home-page-title">远程控制</h1>
        <div className="channel-route-head">
          <ChannelMark channel={channel} />
          <strong>{t.name}</strong>
          <Tag className="channel-badge" color={bound ? "success" : "default"}>
            {bound ? "已绑定" : "待配置"}
          </Tag>
          <GuideLink guide={channel}>{t.guide}</GuideLink>
        </div>
        <div className="channel-route-card">
          <label className="channel-field">
            <span>{t.labels[0]}</span>
            <Input className="credential-first" value={first} onChange={(e) => setFirst(e.target.value)} autoComplete="off" />
          </label>
          <label className="channel-field">
            <span>{t.labels[1]}</span>
            <Input.Password
              className="credential-second"
              value={second}
              onChange={(e) => setSecond(e.target.value)}
              autoComplete="off"
            />
          </label>
          <Button type="primary" className="credential-submit" loading={busy} onClick={() => void submit()}>
            提交绑定
          </Button>
        </div>
      </div>
    </div>
  );
}
