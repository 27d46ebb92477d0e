import { beforeEach, describe, expect, it, vi } from "vitest";

import { LOG_PREFIX_LENGTH } from "../services/log";
import { firstSighting, forwardChannelMessage } from "./forward";

const push = vi.hoisted(() => ({ sendError: null as string | null, uploadError: null as string | null, mediaId: "m1" }));
vi.mock("./files", () => ({
  pushSend: () => (push.sendError === null ? Promise.resolve() : Promise.reject(new Error(push.sendError))),
  uploadPushImage: () => (push.uploadError === null ? Promise.resolve(push.mediaId) : Promise.reject(new Error(push.uploadError))),
}));
const log = vi.hoisted(() => ({ lines: [] as string[] }));
vi.mock("../services/log", async (original) => ({
  ...(await original<typeof import("../services/log")>()),
  logInfo: (text: string) => {
    log.lines.push(text);
    return Promise.resolve();
  },
}));

beforeEach(() => {
  log.lines.length = 0;
  Object.assign(push, { sendError: null, uploadError: null, mediaId: "m1" });
});

describe("a channel message heard under both event names", () => {
  it("goes out once per id; messages without an id always go; old ids are forgotten", () => {
    const seen: string[] = [];
    const ids = ["a", "a", "b", null, null, "c", "a"];
    expect(ids.map((id) => firstSighting(id, seen, 2))).toEqual([true, false, true, true, true, true, true]);
  });
});

// What the push service and the upload answer goes to the log cut, however
// long it is; the failure still reaches the caller whole.
describe("the log lines of a forwarded message", () => {
  const long = "界".repeat(100_000);
  const cases: { name: string; set: Partial<typeof push>; message: Record<string, string>; fails: boolean }[] = [
    { name: "a refused text message", set: { sendError: long }, message: { content: "hi" }, fails: true },
    { name: "a refused upload", set: { uploadError: long }, message: { mediaUrl: "/tmp/a.png" }, fails: true },
    { name: "a long media id", set: { mediaId: long }, message: { mediaUrl: "/tmp/a.png" }, fails: false },
  ];
  let id = 0;
  for (const c of cases)
    it(c.name, async () => {
      Object.assign(push, c.set);
      const sent = forwardChannelMessage({ id: `m${++id}`, from: "we_chat", ...c.message });
      if (c.fails) await expect(sent).rejects.toThrow(long);
      else await sent;
      expect(log.lines.length).toBeGreaterThan(0);
      for (const line of log.lines) expect(line.length).toBeLessThan(LOG_PREFIX_LENGTH + 100);
    });
});
