// The login view: phone number and SMS code, the invite code when the
// cloud asks for one, then the hand-over to the home window.
import { GiftOutlined, LockOutlined, MobileOutlined, TagOutlined } from "@ant-design/icons";
import { App, Button, Form, Input } from "antd";
import { useEffect, useRef, useState } from "react";

import { cloudClient } from "../services/cloudClient";
import { openUrl } from "../services/app";
import { pageStore } from "../services/pageStore";
import { pageSettings } from "../services/settings";
import { logError } from "../services/log";
import { COUNTDOWN_START, PHONE_PATTERN, sendButtonText } from "./rules";
import { handOverAfterLogin } from "./handover";
import { errMessageOf, runLogin, type LoginFields } from "./loginFlow";

export function LoginView() {
  const { message } = App.useApp();
  const [form] = Form.useForm<LoginFields>();
  const [inviteShown, setInviteShown] = useState(false);
  const [activity, setActivity] = useState("");
  const [countdown, setCountdown] = useState(0);
  const [sending, setSending] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);

  useEffect(() => {
    void cloudClient.activityInfo().then(({ data }) => setActivity(data?.data?.homeActivityText ?? ""), () => undefined);
    void cloudClient.isRequiredCode().then(({ data }) => setInviteShown(data?.data === true), () => undefined);
    return () => {
      if (timer.current) clearInterval(timer.current);
    };
  }, []);

  const startCountdown = () => {
    setCountdown(COUNTDOWN_START);
    if (timer.current) clearInterval(timer.current);
    timer.current = setInterval(() => {
      setCountdown((n) => {
        if (n <= 1 && timer.current) {
          clearInterval(timer.current);
          timer.current = null;
        }
        return Math.max(0, n - 1);
      });
    }, 1000);
  };

  const sendSms = async (mobile: string): Promise<boolean> => {
    if (!PHONE_PATTERN.test(mobile)) {
      message.error("请输入正确的手机号");
      return false;
    }
    try {
      const { data } = await cloudClient.sendSms({ body: { mobile } });
      if (data?.success) {
        message.success("验证码已发送");
        return true;
      }
      message.error(data?.errMessage || "发送验证码失败");
      return false;
    } catch (e) {
      message.error(errMessageOf(e) || "发送验证码失败，请重试");
      return false;
    }
  };

  const onSendCode = async () => {
    if (countdown > 0 || sending) return;
    const mobile = String(form.getFieldValue("mobile") ?? "");
    if (!PHONE_PATTERN.test(mobile)) return;
    setSending(true);
    try {
      if (await sendSms(mobile)) startCountdown();
    } finally {
      setSending(false);
    }
  };

  const login = (fields: LoginFields) =>
    runLogin(fields, inviteShown, {
      setStore: (key, value) => pageStore.set(key, value),
      loginByMobile: (body) => cloudClient.loginByMobile({ body }),
      notify: { success: (t) => void message.success(t), error: (t) => void message.error(t) },
      logError: (t) => void logError(t),
    });

  const onFinish = async (fields: LoginFields) => {
    setSubmitting(true);
    try {
      if (await login(fields)) await handOverAfterLogin();
    } catch {
      // open_home_page failed: the login window stays.
    } finally {
      setSubmitting(false);
    }
  };

  const site = pageSettings().siteBase.replace(/\/+$/, "");
  return (
    <div className="kx-card kx-login" id="login-view">
      <div className="kx-mark" aria-hidden>K</div>
      <h1 className="kx-title">欢迎使用 Kestro</h1>
      <p className="kx-subtitle">你的本地 AI 助理，随时待命</p>
      {activity && (
        <p className="kx-activity" id="login-activity">
          <GiftOutlined /> {activity}
        </p>
      )}
      <Form form={form} layout="vertical" requiredMark={false} onFinish={(f) => void onFinish(f)} id="login-form" className="kx-form">
        <Form.Item
          name="mobile"
          rules={[
            { required: true, message: "请输入手机号" },
            { pattern: PHONE_PATTERN, message: "请输入正确的手机号" },
          ]}
        >
          <Input id="login-mobile" size="large" maxLength={11} prefix={<MobileOutlined />} placeholder="请输入手机号" autoComplete="tel" />
        </Form.Item>
        <Form.Item>
          <div className="kx-code-row">
            <Form.Item name="code" noStyle rules={[{ required: true, message: "请输入验证码" }]}>
              <Input id="login-code" size="large" maxLength={6} prefix={<LockOutlined />} placeholder="请输入验证码" autoComplete="one-time-code" />
            </Form.Item>
            <Button id="login-send-code" size="large" disabled={countdown > 0 || sending} loading={sending} onClick={() => void onSendCode()}>
              {sendButtonText(countdown)}
            </Button>
          </div>
        </Form.Item>
        {inviteShown && (
          <Form.Item name="inviteCode" label="邀请码（注册必填）">
            <Input id="login-invite" size="large" prefix={<TagOutlined />} placeholder="邀请码（注册必填）" />
          </Form.Item>
        )}
        <Button id="login-submit" type="primary" size="large" htmlType="submit" block loading={submitting}>
          注册/登录
        </Button>
      </Form>
      <p className="kx-legal">
        登录即表示同意
        <a id="login-agreement" onClick={() => void openUrl(`${site}/user-agreement.html`).catch(() => undefined)}>《用户协议》</a>和
        <a id="login-privacy" onClick={() => void openUrl(`${site}/privacy.html`).catch(() => undefined)}>《隐私政策》</a>
      </p>
    </div>
  );
}
