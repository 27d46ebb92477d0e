import { describe, expect, it } from "vitest";

import { logOut, OUTCOME_DIALOGS, type LogoutPorts } from "./logout";

type Step = "ok" | "fail";

function ports(reply: { success?: boolean } | "fail", clear: Step, restart: Step) {
  const calls: string[] = [];
  const errors: string[] = [];
  const p: LogoutPorts = {
    logout: async () => {
      calls.push("logout");
      if (reply === "fail") throw new Error("offline");
      return { data: reply };
    },
    clearLogin: async () => {
      calls.push("clear");
      if (clear === "fail") throw "store.json: Permission denied";
    },
    restart: async () => {
      calls.push("restart");
      if (restart === "fail") throw "app_restart: exec failed";
    },
    logError: (text, e) => errors.push(`${text} ${String(e)}`),
  };
  return { p, calls, errors };
}

describe("a log-out", () => {
  const cases = [
    { name: "accepted: cleared, then restarted", reply: { success: true }, clear: "ok", restart: "ok", outcome: "restarting", calls: ["logout", "clear", "restart"], errors: 0 },
    { name: "refused: cleared, no restart", reply: { success: false }, clear: "ok", restart: "ok", outcome: "refused", calls: ["logout", "clear"], errors: 0 },
    { name: "the request fails: nothing cleared", reply: "fail", clear: "ok", restart: "ok", outcome: "request-failed", calls: ["logout"], errors: 1 },
    { name: "the keys stay: no restart that would bring the login back", reply: { success: true }, clear: "fail", restart: "ok", outcome: "clear-failed", calls: ["logout", "clear"], errors: 1 },
    { name: "the restart fails", reply: { success: true }, clear: "ok", restart: "fail", outcome: "restart-failed", calls: ["logout", "clear", "restart"], errors: 1 },
  ] as const;
  for (const c of cases)
    it(`${c.name}; it never rejects`, async () => {
      const t = ports(c.reply, c.clear, c.restart);
      await expect(logOut(t.p)).resolves.toBe(c.outcome);
      expect(t.calls).toEqual(c.calls);
      expect(t.errors).toHaveLength(c.errors);
    });

  it("the outcomes that leave the window open unexpectedly have a dialog", () => {
    expect(Object.keys(OUTCOME_DIALOGS).sort()).toEqual(["clear-failed", "restart-failed"]);
  });
});
