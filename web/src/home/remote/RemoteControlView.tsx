// The remote-control list: five channels, their bind dialogs and unbind confirmations.
import { App, Button, Form, Input, Modal, Tag } from "antd";
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { cloudClient } from "../../services/cloudClient";
import { pageStore } from "../../services/pageStore";
import { zoduzApi } from "../../services/zoduz";
import { fetchUserInfo, useUserStore } from "../../stores/useUserStore";
import { ChannelMark } from "./ChannelMark";
import { GuideLink } from "./GuideLink";
import { QrBox } from "./QrBox";
import {
  CHANNEL_WORDS,
  CREDENTIAL_FIELDS,
  CREDENTIAL_KEYS,
  credentialsBound,
  storedCredentials,
  type ChannelKey,
  type CredentialChannel,
} from "./remoteRules";
import { SiriKeyPanel } from "./SiriKeyPanel";
import { useChannelConfig } from "./useChannelConfig";
import { useWechatBindQr } from "./useWechatBindQr";
import { useWeixinBotQr } from "./useWeixinBotQr";
import "./remote.css";

const DIALOG_WIDTH = 480;

const ROUTES: Partial<Record<ChannelKey, string>> = {
  wechat: "/remote-control/wechat",
  dingtalk: "/remote-control/dingtalk",
  feishu: "/remote-control/feishu",
  siri: "/remote-control/siri",
};

function WechatDialogBody() {
  const qr = useWechatBindQr(true);
  return (
    <div className="bind-dialog">
      <p className="bind-hint">使用微信扫描二维码，关注并绑定 Kestro 服务号</p>
      <QrBox status={qr.status} code={qr.code} onRefresh={() => void qr.refresh()} />
    </div>
  );
}

function BotDialogBody({ onScanned }: { onScanned: () => void }) {
  const qr = useWeixinBotQr(true);
  const told = useRef(false);
  useEffect(() => {
    if (qr.status !== "scanned" || told.current) return;
    told.current = true;
    onScanned();
  }, [qr.status, onScanned]);
  return (
    <div className="bind-dialog">
      <p className="bind-hint">使用微信扫描二维码，登录 AgentBot</p>
      <QrBox status={qr.status} code={qr.code} onRefresh={() => void qr.refresh()} errorAsExpired />
    </div>
  );
}

const FORM_TEXTS = {
  dingtalk: {
    guide: "查看钉钉配置教程",
    labels: ["clientId", "clientSecret"],
    required: ["请输入 Client ID", "请输入 Client Secret"],
    success: "钉钉绑定成功",
    failure: "钉钉绑定失败，请稍后重试",
  },
  feishu: {
    guide: "查看飞书配置教程",
    labels: ["appId", "appSecret"],
    required: ["请输入 APP ID", "请输入 APP Secret"],
    success: "飞书绑定成功",
    failure: "飞书绑定失败，请稍后重试",
  },
} as const;

function CredentialDialogBody({
  channel,
  submit,
}: {
  channel: CredentialChannel;
  submit: (a: string, b: string) => Promise<void>;
}) {
  const texts = FORM_TEXTS[channel];
  const [busy, setBusy] = useState(false);
  const onFinish = async (v: Record<string, string>) => {
    setBusy(true);
    try {
      await submit(v[texts.labels[0]] ?? "", v[texts.labels[1]] ?? "");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="bind-dialog bind-form" data-channel={channel}>
      <GuideLink guide={channel}>{texts.guide}</GuideLink>
      <Form layout="vertical" onFinish={(v) => void onFinish(v as Record<string, string>)}>
        <Form.Item name={texts.labels[0]} label={texts.labels[0]} rules={[{ required: true, message: texts.required[0] }]}>
          <Input className="bind-first" autoComplete="off" />
        </Form.Item>
        <Form.Item name={texts.labels[1]} label={texts.labels[1]} rules={[{ required: true, message: texts.required[1] }]}>
          <Input.Password className="bind-second" autoComplete="off" />
        </Form.Item>
        <Button type="primary" htmlType="submit" className="bind-submit" loading={busy} block>
          提交绑定
        </Button>
      </Form>
    </div>
  );
}

export default function RemoteControlView() {
  const { message, modal } = App.useApp();
  const navigate = useNavigate();
  const dingtalk = useChannelConfig("dingtalk");
  const feishu = useChannelConfig("feishu");
  const gateways = { dingtalk, feishu };
  const profile = useUserStore((s) => s.userInfo);
  const [botLoggedIn, setBotLoggedIn] = useState(false);
  const [dialog, setDialog] = useState<ChannelKey | null>(null);

  useEffect(() => {
    void (async () => {
      const keys = [...CREDENTIAL_KEYS.dingtalk, ...CREDENTIAL_KEYS.feishu];
      const [a, b, c, d] = await Promise.all(keys.map((k) => pageStore.get(k).catch(() => undefined)));
      const apply = (channel: CredentialChannel, stored: unknown[]) => {
        const values = storedCredentials(channel, stored);
        return values ? gateways[channel].updateConfig(values, true) : gateways[channel].fetchConfig();
      };
      await Promise.all([apply("dingtalk", [a, b]), apply("feishu", [c, d])]);
    })();
    void pageStore.get("weixin_bot_logged_in").then(
      (v) => setBotLoggedIn(v === true),
      () => undefined,
    );
    // Once per opening of the list.
  }, []);

  const closeDialog = () => {
    const was = dialog;
    setDialog(null);
    if (was === "dingtalk" || was === "feishu") void gateways[was].fetchConfig();
  };

  const submitCredentials = (channel: CredentialChannel) => async (first: string, second: string) => {
    const texts = FORM_TEXTS[channel];
    const [a, b] = [first.trim(), second.trim()];
    try {
      const [ka, kb] = CREDENTIAL_KEYS[channel];
      await Promise.all([pageStore.set(ka, a), pageStore.set(kb, b)]);
      const [fa, fb] = CREDENTIAL_FIELDS[channel];
      const taken = await gateways[channel].updateConfig({ [fa]: a, [fb]: b }, true);
      closeDialog();
      if (taken) void message.success(texts.success);
      else void message.error(texts.failure);
    } catch {
      void message.error(texts.failure);
    }
  };

  const unbind = async (channel: ChannelKey) => {
    if (channel === "wechat") {
      try {
        const { data } = await cloudClient.unbindWeChat({ body: {} });
        if (data?.success === false) throw data;
        await fetchUserInfo();
        void message.success("已解除微信绑定");
      } catch {
        void message.error("解绑失败，请稍后重试");
      }
      return;
    }
    try {
      if (channel === "weixin_bot") {
        const config = ((await zoduzApi.getChannelConfig("weixin_bot")) ?? {}) as Record<string, unknown>;
        await zoduzApi.updateChannelConfig("weixin_bot", { ...config, enabled: false, bot_token: "" });
        await pageStore.set("weixin_bot_logged_in", false);
        setBotLoggedIn(false);
        void message.success("微信已解除绑定");
      } else if (channel === "dingtalk" || channel === "feishu") {
        const [ka, kb] = CREDENTIAL_KEYS[channel];
        await Promise.all([pageStore.set(ka, ""), pageStore.set(kb, "")]);
        const [fa, fb] = CREDENTIAL_FIELDS[channel];
        if (!(await gateways[channel].updateConfig({ [fa]: "", [fb]: "" }, false))) throw new Error("not taken");
        if (channel === "feishu") await feishu.fetchConfig();
        void message.success(channel === "dingtalk" ? "钉钉已解除绑定" : "飞书已解除绑定");
      }
    } catch {
      void message.error("解除绑定失败，请稍后重试");
    }
  };

  const confirmUnbind = (channel: ChannelKey) =>
    modal.confirm({
      title: "解除绑定",
      content: `解除绑定后，将无法通过${CHANNEL_WORDS[channel]}远程控制 Kestro。`,
      okText: "确认重置",
      okButtonProps: { danger: true, className: "unbind-ok" },
      cancelText: "取消",
      onOk: () => unbind(channel),
    });

  const dingId = dingtalk.config?.client_id;
  const feishuId = feishu.config?.app_id;
  const rows: { key: ChannelKey; title: string; bound: boolean; description: string }[] = [
    {
      key: "wechat",
      title: "Kestro 微信服务号",
      bound: typeof profile.wechatOpenId === "string" && profile.wechatOpenId !== "",
      description: "绑定 Kestro 服务号，开启随时随地微信智能控制体验",
    },
    {
      key: "weixin_bot",
      title: "微信",
      bound: botLoggedIn,
      description: "微信官方出品的 AgentBot 插件，在微信中直接与 Kestro 收发消息、下达指令",
    },
    {
      key: "dingtalk",
      title: "钉钉",
      bound: credentialsBound("dingtalk", dingtalk.config),
      description: credentialsBound("dingtalk", dingtalk.config)
        ? `已绑定：${String(dingId)}`
        : "按保姆级教程一步一步配置钉钉机器人，零成本接入钉钉",
    },
    {
      key: "feishu",
      title: "飞书",
      bound: credentialsBound("feishu", feishu.config),
      description: credentialsBound("feishu", feishu.config) ? `已绑定：${String(feishuId)}` : "保姆级教程一步一步配置飞书应用，快速接入",
    },
    {
      key: "siri",
      title: "Siri",
      bound: typeof profile.siriSt === "string" && profile.siriSt !== "",
      description: "绑定 Siri 快捷指令，用语音远程触发 Kestro 控制能力",
    },
  ];

  const onBotScanned = () => {
    void pageStore.set("weixin_bot_logged_in", true).catch(() => undefined);
    setBotLoggedIn(true);
    setDialog(null);
  };

  const route = (key: ChannelKey) => ROUTES[key];

  return (
    <div className="home-page" id="remote-control-view">
      <div className="home-page-inner">
        <h1 className="home-page-title">远程控制</h1>
        <div className="remote-list">
          {rows.map((r) => (
            <div key={r.key} className="remote-row" data-channel={r.key} data-bound={r.bound ? "1" : "0"}>
              <ChannelMark channel={r.key} />
              <div className="remote-row-body">
                <div className="remote-row-title">
                  {route(r.key) ? (
                    <a className="remote-row-link" onClick={() => navigate(route(r.key)!)}>
                      {r.title}
                    </a>
                  ) : (
                    r.title
                  )}
                  {r.bound && <Tag color="success">已绑定</Tag>}
                </div>
                <div className="remote-row-description">{r.description}</div>
              </div>
              {!r.bound ? (
                <Button type="primary" className="remote-bind" onClick={() => setDialog(r.key)}>
                  免费配置
                </Button>
              ) : r.key === "siri" ? (
                // The key's own view is where it is replaced; there is nothing to unbind.
                <Button className="remote-open" onClick={() => navigate("/remote-control/siri")}>
                  查看密钥
                </Button>
              ) : (
                <Button className="remote-unbind" onClick={() => confirmUnbind(r.key)}>
                  解除绑定
                </Button>
              )}
            </div>
          ))}
        </div>
      </div>

      {dialog === "wechat" && (
        <Modal open title="绑定微信" width={DIALOG_WIDTH} footer={null} onCancel={closeDialog} className="bind-modal">
          <WechatDialogBody />
        </Modal>
      )}
      {dialog === "weixin_bot" && (
        <Modal open title="绑定微信" width={DIALOG_WIDTH} footer={null} onCancel={closeDialog} className="bind-modal">
          <BotDialogBody onScanned={onBotScanned} />
        </Modal>
      )}
      {(dialog === "dingtalk" || dialog === "feishu") && (
        <Modal
          open
          title={dialog === "dingtalk" ? "绑定钉钉" : "绑定飞书"}
          width={DIALOG_WIDTH}
          footer={null}
          onCancel={closeDialog}
          className="bind-modal"
        >
          <CredentialDialogBody channel={dialog} submit={submitCredentials(dialog)} />
        </Modal>
      )}
      {dialog === "siri" && (
        <Modal open title="绑定 Siri" width={DIALOG_WIDTH} footer={null} onCancel={closeDialog} className="bind-modal">
          <div className="bind-dialog">
            <GuideLink guide="siri">查看 Siri 快捷指令教程</GuideLink>
            <SiriKeyPanel />
          </div>
        </Modal>
      )}
    </div>
  );
}
