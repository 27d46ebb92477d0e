import { describe, expect, it } from "vitest";

import { handleCloudReply, FORCE_LOGOUT_DELAY_MS, logoutLatch, type ReplyPorts } from "./cloudReply";

function ports(isLoginCheck: unknown, token = true, claimLogout = logoutLatch()) {
  const seen = { cleared: 0, forced: 0, errors: [] as string[], delays: [] as number[], logs: [] as string[] };
  const p: ReplyPorts = {
    isLoginCheck: async () => isLoginCheck,
    hasToken: async () => token,
    clearLogin: async () => void seen.cleared++,
    forceLogout: async () => void seen.forced++,
    claimLogout,
    showError: (t) => seen.errors.push(t),
    logInfo: (t) => seen.logs.push(t),
    console: (t) => seen.logs.push(t),
    later: (fn, ms) => {
      seen.delays.push(ms);
      fn();
    },
  };
  return { p, seen };
}

describe("cloud reply handling", () => {
  const cases = [
    { status: 401, check: true, errCode: "TOKEN_EXPIRED", cleared: 1, forced: 1 },
    { status: 401, check: true, errCode: "UNAUTHORIZED", cleared: 0, forced: 0 },
    { status: 401, check: false, errCode: "TOKEN_EXPIRED", cleared: 0, forced: 0 },
    { status: 401, check: undefined, errCode: "TOKEN_EXPIRED", cleared: 0, forced: 0 },
    { status: 401, check: "true", errCode: "TOKEN_EXPIRED", cleared: 0, forced: 0 },
    { status: 403, check: true, errCode: "UNAUTHORIZED", cleared: 0, forced: 1 },
    { status: 403, check: true, errCode: "FORBIDDEN", cleared: 0, forced: 1 },
    { status: 403, check: false, errCode: "FORBIDDEN", cleared: 0, forced: 0 },
    // Nobody is logged in yet: nothing to end, no restart.
    { status: 401, check: true, errCode: "TOKEN_INVALID", token: false, cleared: 0, forced: 0 },
    { status: 403, check: true, errCode: "FORBIDDEN", token: false, cleared: 0, forced: 0 },
  ];
  for (const c of cases) {
    it(`${c.status} with isLoginCheck ${String(c.check)}, errCode ${c.errCode}${c.token === false ? ", no token" : ""}`, async () => {
      const { p, seen } = ports(c.check, c.token ?? true);
      const body = { success: false, errCode: c.errCode, errMessage: "登录已过期" };
      await expect(handleCloudReply(c.status, JSON.stringify(body), p)).rejects.toEqual(body);
      expect(seen.cleared).toBe(c.cleared);
      expect(seen.forced).toBe(c.forced);
      expect(seen.errors).toEqual(c.forced ? ["登录已过期"] : []);
      expect(seen.delays).toEqual(c.forced ? [FORCE_LOGOUT_DELAY_MS] : []);
      expect(seen.logs[0]).toBe(`请求状态码：${c.status}`);
    });
  }

  it("passes a 200 envelope on and fails every other status with its body", async () => {
    const { p, seen } = ports(true);
    await expect(handleCloudReply(200, '{"success":true,"data":[]}', p)).resolves.toEqual({ success: true, data: [] });
    for (const status of [201, 204, 500]) {
      await expect(handleCloudReply(status, '{"errCode":"X"}', p)).rejects.toEqual({ errCode: "X" });
    }
    await expect(handleCloudReply(500, "<html>gateway</html>", p)).rejects.toBeInstanceOf(SyntaxError);
    expect(seen.forced).toBe(0);
  });

  it("schedules one forced log-out per page however many calls the expired token refuses", async () => {
    const { p, seen } = ports(true);
    const refusals = [
      [403, "FORBIDDEN"],
      [401, "TOKEN_EXPIRED"],
      [403, "FORBIDDEN"],
    ] as const;
    await Promise.all(
      refusals.map(([status, errCode]) =>
        expect(handleCloudReply(status, JSON.stringify({ errCode, errMessage: "登录已过期" }), p)).rejects.toMatchObject({ errCode }),
      ),
    );
    expect(seen).toMatchObject({ forced: 1, errors: ["登录已过期"], delays: [FORCE_LOGOUT_DELAY_MS] });
  });
});
