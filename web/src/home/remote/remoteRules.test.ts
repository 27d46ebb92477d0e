import { describe, expect, it } from "vitest";

import { botQrStatus, botQrUsable, credentialsBound, failureText, maskMobile, nextChannelConfig, qrShownAs, storedCredentials } from "./remoteRules";

describe("the mobile mask", () => {
  const cases = [
    { mobile: "13812345678", shown: "138****5678" },
    { mobile: "1381234567", shown: "1381234567" },
    { mobile: "+8613812345678", shown: "+8613812345678" },
    { mobile: "", shown: "未知用户" },
    { mobile: undefined, shown: "未知用户" },
  ];
  for (const c of cases) it(String(c.mobile), () => expect(maskMobile(c.mobile)).toBe(c.shown));
});

describe("bound gateway channels", () => {
  const cases = [
    { channel: "dingtalk" as const, config: { client_id: "a", client_secret: "b" }, bound: true },
    { channel: "dingtalk" as const, config: { client_id: "a", client_secret: "" }, bound: false },
    { channel: "dingtalk" as const, config: { client_id: "a" }, bound: false },
    { channel: "feishu" as const, config: { app_id: "a", app_secret: "b" }, bound: true },
    { channel: "feishu" as const, config: { client_id: "a", client_secret: "b" }, bound: false },
    { channel: "feishu" as const, config: undefined, bound: false },
  ];
  for (const c of cases)
    it(`${c.channel} ${JSON.stringify(c.config)}`, () => expect(credentialsBound(c.channel, c.config)).toBe(c.bound));
});

describe("re-applying stored credentials when the list opens", () => {
  const cases = [
    { name: "both stored", channel: "dingtalk" as const, stored: ["id", "secret"], apply: { client_id: "id", client_secret: "secret" } },
    { name: "nothing stored", channel: "dingtalk" as const, stored: [undefined, undefined], apply: null },
    { name: "one empty", channel: "feishu" as const, stored: ["id", ""], apply: null },
    { name: "not texts", channel: "feishu" as const, stored: [1, true], apply: null },
    { name: "feishu both", channel: "feishu" as const, stored: ["a", "b"], apply: { app_id: "a", app_secret: "b" } },
  ];
  for (const c of cases) it(c.name, () => expect(storedCredentials(c.channel, c.stored)).toEqual(c.apply));
});

describe("the next channel configuration", () => {
  const current = { enabled: true, client_id: "old", client_secret: "olds", bot_prefix: "k" };
  const cases = [
    { name: "credentials replaced", channel: "dingtalk", values: { client_id: "n", client_secret: "s" }, enabled: true, out: { ...current, client_id: "n", client_secret: "s" } },
    { name: "empty texts count as given", channel: "dingtalk", values: { client_id: "", client_secret: "" }, enabled: false, out: { ...current, enabled: false, client_id: "", client_secret: "" } },
    { name: "absent keeps the current", channel: "dingtalk", values: {}, enabled: true, out: current },
    { name: "other channels change only enabled", channel: "weixin_bot", values: { client_id: "x" }, enabled: false, out: { ...current, enabled: false } },
  ];
  for (const c of cases) it(c.name, () => expect(nextChannelConfig(c.channel, current, c.values, c.enabled)).toEqual(c.out));
});

describe("QR codes", () => {
  const cases = [
    { text: "https://x/qr.png", as: "image" },
    { text: "http://127.0.0.1/q", as: "image" },
    { text: "data:image/png;base64,AAAA", as: "image" },
    { text: "HTTPS://X", as: "image" },
    { text: "weixin://qr/abc", as: "code" },
    { text: "javascript:alert(1)", as: "code" },
    { text: "plain text", as: "code" },
  ];
  for (const c of cases) it(c.text, () => expect(qrShownAs(c.text)).toBe(c.as));

  const answers = [
    { answer: { qrcode_url: "u" }, usable: true, status: "active" },
    { answer: { logged_in: true }, usable: true, status: "scanned" },
    { answer: { status: "confirmed" }, usable: true, status: "scanned" },
    { answer: { status: "scaned", qrcode_url: "u" }, usable: true, status: "scanned" },
    { answer: { status: "expired", qrcode_url: "u" }, usable: true, status: "expired" },
    { answer: { status: "wait" }, usable: false, status: "loading" },
    { answer: { qrcode_url: "" }, usable: false, status: "loading" },
    { answer: null, usable: false, status: "error" },
  ];
  for (const c of answers)
    it(`bot answer ${JSON.stringify(c.answer)}`, () => {
      expect(botQrUsable(c.answer)).toBe(c.usable);
      expect(botQrStatus(c.answer)).toBe(c.status);
    });
});

describe("failure texts", () => {
  const cases = [
    { e: new Error("坏了"), text: "坏了" },
    { e: "命令失败", text: "命令失败" },
    { e: { errMessage: "服务器繁忙" }, text: "服务器繁忙" },
    { e: {}, text: "兜底" },
    { e: undefined, text: "兜底" },
  ];
  for (const c of cases) it(JSON.stringify(String(c.e)), () => expect(failureText(c.e, "兜底")).toBe(c.text));
});
