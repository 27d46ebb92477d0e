// The WeChat service-account route: a code that renews itself until the
// account is bound, and the unbinding.
import { App, Button, Tag } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { fetchUserInfo, useUserStore } from "../../stores/useUserStore";
import { ChannelMark } from "./ChannelMark";
import { QrCode } from "./QrBox";
import { maskMobile } from "./remoteRules";
import { usePolling } from "./usePolling";
import { WECHAT_POLL_MS } from "./useWechatBindQr";
import "./remote.css";

export const EXPIRED_RENEW_MS = 500;
export const GENERATE_RETRY_MS = 5000;
export const AFTER_UNBIND_MS = 200;

const isBound = () => {
  const id = useUserStore.getState().userInfo.wechatOpenId;
  return typeof id === "string" && id !== "";
};

export default function WechatRouteView() {
  const { message, modal } = App.useApp();
  const profile = useUserStore((s) => s.userInfo);
  const bound = typeof profile.wechatOpenId === "string" && profile.wechatOpenId !== "";
  const [code, setCode] = useState("");

  const alive = useRef(true);
  const generating = useRef(false);
  const expiring = useRef(false);
  const { start: startPolling, stop: stopPolling, running } = usePolling();
  const pending = useRef(new Set<ReturnType<typeof setTimeout>>());

  const later = useCallback((fn: () => void, ms: number) => {
    const t = setTimeout(() => {
      pending.current.delete(t);
      if (alive.current) fn();
    }, ms);
    pending.current.add(t);
  }, []);

  // Declared before use through a ref: the status check and the generation call each other.
  const generateRef = useRef<() => Promise<void>>(async () => undefined);

  const check = useCallback(
    async (key: string) => {
      let status: unknown;
      try {
        const { data } = await cloudClient.wechatQrcodeStatus({ query: { sessionKey: key } });
        status = data?.data?.status;
      } catch {
        return;
      }
      if (!alive.current || !running()) return;
      if (status === 1) {
        setCode("");
        stopPolling();
        void message.success("微信绑定成功");
        void fetchUserInfo();
      } else if (status === 2 && !expiring.current) {
        expiring.current = true;
        setCode("");
        stopPolling();
        void message.info("二维码已过期，正在重新获取");
        later(() => {
          expiring.current = false;
          if (!isBound()) void generateRef.current();
        }, EXPIRED_RENEW_MS);
      }
    },
    [later, message, running, stopPolling],
  );

  const generate = useCallback(async () => {
    if (generating.current) return;
    generating.current = true;
    try {
      const { data } = await cloudClient.wechatQrcodeGenerate({ body: {} });
      const d = data?.data;
      if (data?.success !== true || !d?.qrCodeUrl) throw data;
      if (!alive.current) return;
      stopPolling();
      setCode(d.qrCodeUrl);
      startPolling(() => void check(d.sessionKey), WECHAT_POLL_MS);
      void check(d.sessionKey);
    } catch {
      if (!alive.current) return;
      void message.warning("获取二维码失败，5 秒后自动重试");
      later(() => {
        if (!isBound() && !generating.current) void generateRef.current();
      }, GENERATE_RETRY_MS);
    } finally {
      generating.current = false;
    }
  }, [check, later, message, startPolling, stopPolling]);
  generateRef.current = generate;

  useEffect(() => {
    alive.current = true;
    const timers = pending.current;
    void fetchUserInfo();
    if (!isBound()) void generate();
    return () => {
      alive.current = false;
      stopPolling();
      for (const t of timers) clearTimeout(t);
      timers.clear();
    };
    // Once per opening of the route.
  }, []);

  // Bound while a code was showing (here or elsewhere): the code is done with.
  useEffect(() => {
    if (!bound) return;
    stopPolling();
    setCode("");
  }, [bound, stopPolling]);

  const confirmUnbind = () =>
    modal.confirm({
      title: "解除绑定",
      content: "解除绑定后，将无法通过微信远程控制 Kestro。",
      okText: "确认解除",
      okButtonProps: { danger: true, className: "unbind-ok" },
      cancelText: "取消",
      onOk: async () => {
        stopPolling();
        setCode("");
        try {
          const { data } = await cloudClient.unbindWeChat({ body: {} });
          if (data?.success === false) throw data;
          await fetchUserInfo();
          void message.success("已解除微信绑定");
          later(() => {
            if (!isBound()) void generateRef.current();
          }, AFTER_UNBIND_MS);
        } catch {
          void message.error("解绑失败，请稍后重试");
        }
      },
    });

  return (
    <div className="home-page" id="wechat-route">
      <div className="home-page-inner">
        <h1 className="home-page-title">远程控制</h1>
        <div className="channel-route-head">
          <ChannelMark channel="wechat" />
          <strong>Kestro 微信服务号</strong>
          <Tag className="channel-badge" color={bound ? "success" : "default"}>
            {bound ? "已绑定" : "未绑定"}
          </Tag>
        </div>
        <div className="channel-route-card wechat-card">
          {bound ? (
            <div className="wechat-bound">
              <span className="wechat-account">已绑定：{maskMobile(profile.mobile)}</span>
              <Button className="wechat-unbind" danger onClick={confirmUnbind}>
                解除绑定
              </Button>
            </div>
          ) : (
            <div className="bind-dialog">
              <p className="bind-hint">使用微信扫描二维码，关注并绑定 Kestro 服务号</p>
              <div className="qr-box">
                <div className="qr-frame">{code ? <QrCode text={code} /> : <div className="qr-blank" />}</div>
              </div>
              <Button className="qr-refresh" onClick={() => void generate()}>
                刷新二维码
              </Button>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
