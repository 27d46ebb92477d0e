import { describe, expect, it } from "vitest";

import { runLogin, STORE_FAILURE_TEXT, type LoginPorts } from "./loginFlow";

const ok = { mobile: "13800000000", code: "123456" };

function ports({ failKey, reply }: { failKey?: string; reply?: () => Promise<{ data?: unknown }> } = {}) {
  const writes: [string, unknown][] = [];
  const shown: string[] = [];
  const logged: string[] = [];
  const requests: Record<string, string>[] = [];
  const p: LoginPorts = {
    setStore: async (key, value) => {
      if (key === failKey) throw "store.json: Permission denied";
      writes.push([key, value]);
    },
    loginByMobile: async (body) => {
      requests.push(body);
      return (reply ?? (async () => ({ data: { success: true, data: { token: "t1", userId: "u1" } } })))() as never;
    },
    notify: { success: (t) => shown.push(`ok: ${t}`), error: (t) => shown.push(`error: ${t}`) },
    logError: (t) => logged.push(t),
  };
  return { p, writes, shown, logged, requests };
}

describe("a login", () => {
  it("stores the check flag, then the token and the user id, and says so", async () => {
    const t = ports();
    expect(await runLogin({ ...ok, inviteCode: "INV" }, true, t.p)).toBe(true);
    expect(t.writes).toEqual([
      ["isLoginCheck", true],
      ["token", "t1"],
      ["userId", "u1"],
      ["inviteCode", "INV"],
    ]);
    expect(t.requests).toEqual([{ mobile: "13800000000", verifyCode: "123456", inviteCode: "INV" }]);
    expect(t.shown).toEqual(["ok: 登录成功"]);
  });

  const failures = [
    { name: "the check flag cannot be written: no request", failKey: "isLoginCheck", requests: 0, shown: STORE_FAILURE_TEXT },
    { name: "the token cannot be written", failKey: "token", requests: 1, shown: STORE_FAILURE_TEXT },
    {
      name: "the cloud refuses",
      reply: async () => ({ data: { success: false, errMessage: "验证码错误" } }),
      requests: 1,
      shown: "验证码错误",
    },
    {
      name: "the request fails with the cloud's message",
      reply: () => Promise.reject({ errMessage: "服务繁忙" }),
      requests: 1,
      shown: "服务繁忙",
    },
    { name: "the request fails without one", reply: () => Promise.reject(new Error("network")), requests: 1, shown: "登录失败，请重试" },
  ];
  for (const c of failures)
    it(`${c.name}: a clear error, no hand-over`, async () => {
      const t = ports(c);
      await expect(runLogin(ok, false, t.p)).resolves.toBe(false);
      expect(t.requests).toHaveLength(c.requests);
      expect(t.shown).toEqual([`error: ${c.shown}`]);
      if (c.failKey) expect(t.logged.join("\n")).toContain("Permission denied");
    });

  it("refuses a bad code before writing or asking anything", async () => {
    const t = ports();
    expect(await runLogin({ mobile: "13800000000", code: "12345" }, false, t.p)).toBe(false);
    expect([t.writes, t.requests, t.shown]).toEqual([[], [], ["error: 请输入6位验证码"]]);
  });
});
