import { beforeEach, describe, expect, it, vi } from "vitest";

const world = vi.hoisted(() => ({
  chunks: [] as unknown[],
  save: null as null | (() => Promise<unknown>),
  logs: [] as { level: "info" | "error"; text: string }[],
}));

vi.mock("../../services/loopbackFetch", () => ({
  loopbackFetch: async () =>
    new Response(world.chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join(""), { headers: { "Content-Type": "text/event-stream" } }),
}));
vi.mock("../../services/zoduz", () => ({
  zoduzUrl: (p: string) => `http://127.0.0.1:18925/api${p}`,
  zoduzApi: { getActiveModels: async () => ({}), listProviders: async () => [] },
}));
vi.mock("../../services/cloudClient", () => ({ cloudClient: { chatHistorySave: () => world.save!() } }));
vi.mock("../../services/log", async (original) => ({
  ...(await original<typeof import("../../services/log")>()),
  logInfo: async (text: string) => void world.logs.push({ level: "info", text }),
  logError: async (text: string) => void world.logs.push({ level: "error", text }),
}));
vi.mock("../../shell", () => ({ emit: async () => undefined }));
vi.mock("../../stores/useUserStore", () => ({ useUserStore: { getState: () => ({ currentShowModel: "kestro/model" }) } }));

import { STREAM_TEXT_LIMIT, streamConversation } from "./useStream";

const turn = { channel: "dingtalk", user_message: "你好", agent_reply: "好的" };

describe("the upload of a finished turn", () => {
  beforeEach(() => {
    world.chunks = [turn];
    world.logs = [];
  });

  const cases: { name: string; save: () => Promise<unknown>; level: "info" | "error"; says: RegExp[]; never?: RegExp }[] = [
    { name: "stored", save: async () => ({ data: { success: true } }), level: "info", says: [/已上传对话记录 \(dingtalk\)/] },
    {
      name: "refused in its envelope",
      save: async () => ({ data: { success: false, errCode: "PARAM_ERROR", errMessage: "参数错误" } }),
      level: "error",
      says: [/上传对话记录失败/, /PARAM_ERROR/, /参数错误/],
      never: /已上传/,
    },
    { name: "answered without an envelope", save: async () => ({ data: undefined }), level: "error", says: [/上传对话记录失败/], never: /已上传/ },
    {
      name: "failed with an error",
      save: async () => Promise.reject(new Error("cloud request timed out")),
      level: "error",
      says: [/上传对话记录失败: cloud request timed out/],
      never: /\{\}/,
    },
    {
      name: "refused with a status (the envelope is thrown)",
      save: async () => Promise.reject({ success: false, errCode: "500", errMessage: "x".repeat(5000) }),
      level: "error",
      says: [/上传对话记录失败/, /500/, /x{200}…\(5000\)/],
    },
  ];
  for (const c of cases)
    it(`logs an upload ${c.name} as such`, async () => {
      world.save = c.save;
      await streamConversation();
      const upload = world.logs.filter((l) => /上传对话记录/.test(l.text));
      expect(upload).toHaveLength(1);
      expect(upload[0].level).toBe(c.level);
      for (const s of c.says) expect(upload[0].text).toMatch(s);
      if (c.never) expect(upload[0].text).not.toMatch(c.never);
      expect(upload[0].text.length).toBeLessThan(400);
    });
});

describe("the text the stream adds up", () => {
  it("keeps the latest turns' text only, however long the stream runs", async () => {
    world.save = async () => ({ data: { success: true } });
    const reply = "答".repeat(1024);
    world.chunks = Array.from({ length: 3 * (STREAM_TEXT_LIMIT / 1024) }, (_, i) => ({ channel: "dingtalk", user_message: `${i}`, agent_reply: `${reply}${i}` }));
    const text = await streamConversation();
    expect(text.length).toBeLessThanOrEqual(STREAM_TEXT_LIMIT);
    expect(text.endsWith(`${reply}${world.chunks.length - 1}`)).toBe(true);
  });
});
