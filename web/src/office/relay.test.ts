import { describe, expect, it, vi } from "vitest";

import { OfficeRelay, RELAY_TIMEOUT_MS, RELAY_TIMEOUT_TEXT } from "./relay";

const origin = "kestro://localhost";

function relay() {
  const parent = { name: "home" } as unknown as MessageEventSource;
  const posted: { message: unknown; target: string }[] = [];
  const r = new OfficeRelay({ parent, origin, post: (message, target) => posted.push({ message, target }) });
  return { r, parent, posted };
}

describe("the office relay", () => {
  it("posts numbered calls to the home window and matches answers by number", async () => {
    const { r, parent, posted } = relay();
    const first = r.invoke("set_office_status", { state: "war", detail: "" });
    const second = r.invoke("set_office_status", { state: "idle", detail: "" });
    expect(posted).toEqual([
      { message: { _officeIpcCall: true, _id: 1, cmd: "set_office_status", args: { state: "war", detail: "" } }, target: origin },
      { message: { _officeIpcCall: true, _id: 2, cmd: "set_office_status", args: { state: "idle", detail: "" } }, target: origin },
    ]);
    r.onMessage({ source: parent, origin, data: { _officeIpcReply: true, _id: 2, _error: "boom" } });
    r.onMessage({ source: parent, origin, data: { _officeIpcReply: true, _id: 1, _result: null } });
    await expect(first).resolves.toBeNull();
    await expect(second).rejects.toThrow("boom");
    expect(r.pending).toBe(0);
  });

  it("ignores answers that are not the home window's", async () => {
    const { r, parent } = relay();
    const call = r.invoke("set_office_status", {});
    const other = { name: "other" } as unknown as MessageEventSource;
    const cases = [
      { name: "another window", source: other, origin, data: { _officeIpcReply: true, _id: 1, _result: "forged" } },
      { name: "another origin", source: parent, origin: "http://evil.test", data: { _officeIpcReply: true, _id: 1, _result: "forged" } },
      { name: "no reply mark", source: parent, origin, data: { _id: 1, _result: "forged" } },
      { name: "unknown id", source: parent, origin, data: { _officeIpcReply: true, _id: 7, _result: "forged" } },
      { name: "not an object", source: parent, origin, data: "x" },
    ];
    for (const c of cases) {
      r.onMessage(c);
      expect(r.pending, c.name).toBe(1);
    }
    r.onMessage({ source: parent, origin, data: { _officeIpcReply: true, _id: 1, _result: "real" } });
    await expect(call).resolves.toBe("real");
  });

  it("times a call out after 30 s and ignores its late answer", async () => {
    vi.useFakeTimers();
    try {
      const { r, parent } = relay();
      const call = r.invoke("set_office_status", {});
      const outcome = call.then(
        () => "resolved",
        (e: Error) => e.message,
      );
      vi.advanceTimersByTime(RELAY_TIMEOUT_MS - 1);
      expect(r.pending).toBe(1);
      vi.advanceTimersByTime(1);
      expect(await outcome).toBe(RELAY_TIMEOUT_TEXT);
      r.onMessage({ source: parent, origin, data: { _officeIpcReply: true, _id: 1, _result: "late" } });
      expect(r.pending).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
