import { describe, expect, it } from "vitest";

import { navigationList, parseTime, serviceList, toDisplayMessages, mergeLists, type ChatRecord } from "./chatRules";

const chat = (id: string, name: string, meta: ChatRecord["meta"] = {}, sessionId = `s-${id}`): ChatRecord => ({
  id,
  name,
  sessionId,
  userId: "default",
  channel: "console",
  messages: [],
  meta,
});

describe("times", () => {
  const cases: { text: unknown; expected: number }[] = [
    { text: "2026-12-15T10:00:00.123456", expected: Date.UTC(2026, 11, 15, 10, 0, 0, 123) },
    { text: "2026-12-15T10:00:00", expected: Date.UTC(2026, 11, 15, 10, 0, 0) },
    { text: "2026-12-15T10:00:00.5+02:00", expected: Date.UTC(2026, 11, 15, 8, 0, 0, 500) },
    { text: "", expected: NaN },
    { text: 17, expected: NaN },
  ];
  for (const c of cases)
    it(`reads ${JSON.stringify(c.text)}`, () => {
      expect(parseTime(c.text)).toBe(c.expected);
    });
});

describe("navigation list", () => {
  const cases: { name: string; list: ChatRecord[]; shown: string[] }[] = [
    {
      name: "an unused new task is hidden, a used one shown",
      list: [
        chat("1000", "新任务", {}),
        chat("2000", "  ", { created_at: "2026-12-15T10:00:00Z", updated_at: "2026-12-15T10:00:01Z" }),
        chat("3000", "新任务", { created_at: "2026-12-15T10:00:00Z", updated_at: "2026-12-15T10:00:03Z" }),
        chat("4000", "周报", { created_at: "2026-12-15T10:00:00Z", updated_at: "2026-12-15T10:00:00Z" }),
      ],
      shown: ["3000", "4000"],
    },
    {
      name: "newest first by the sort times, then the plain times, then a local id's number",
      list: [
        chat("a", "old", { _sort_updated_at: "2026-12-01T00:00:00" }),
        chat("b", "created only", { _sort_created_at: "2026-12-10T00:00:00" }),
        chat(String(Date.UTC(2026, 11, 12)), "local"),
        chat("c", "updated", { updated_at: "2026-12-11T00:00:00Z", _sort_created_at: "2026-11-01T00:00:00Z" }),
        chat("d", "no time"),
      ],
      shown: [String(Date.UTC(2026, 11, 12)), "c", "b", "a", "d"],
    },
    {
      name: "repeated ids are shown once",
      list: [chat("a", "x", { updated_at: "2026-12-01T00:00:00Z" }), chat("a", "y", { updated_at: "2026-12-02T00:00:00Z" })],
      shown: ["a"],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(navigationList(c.list).map((x) => x.id)).toEqual(c.shown);
    });
});

describe("service listing", () => {
  it("drops chats without an id, sorts newest first and keeps unknown local chats in front", () => {
    const served = [
      { id: "old", session_id: "s1", updated_at: "2026-12-01T00:00:00.123456" },
      { id: "", session_id: "s2" },
      { id: "undefined" },
      { id: "null" },
      { id: "new", name: "", session_id: "s3", created_at: "2026-12-02T00:00:00", meta: { x: 1 } },
    ];
    const list = serviceList(served);
    expect(list.map((c) => c.id)).toEqual(["new", "old"]);
    expect(list[0]).toMatchObject({
      name: "New Chat",
      meta: { x: 1, _sort_created_at: "2026-12-02T00:00:00" },
    });
    const previous = [chat("111", "local kept"), chat("222", "now served", {}, "s1"), chat("new", "stale copy")];
    expect(mergeLists(previous, list).map((c) => c.id)).toEqual(["111", "new", "old"]);
  });
});

describe("display messages", () => {
  it("turns each user message into a request card and each run of answers into one response card", () => {
    const shown = toDisplayMessages(
      [
        { role: "user", content: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }] },
        { role: "assistant", type: "reasoning", sequence_number: 4, content: [{ type: "text", text: "r" }] },
        { role: "system", type: "plugin_call_output", sequence_number: 7, content: [] },
        { role: "system", type: "message", content: [] },
        { role: "user", content: "plain" },
      ],
      1_000,
    );
    expect(shown.map((m) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(shown[0].request?.input).toEqual([
      { role: "user", type: "message", content: [{ type: "text", text: "a\nb", status: "created" }] },
    ]);
    expect(shown[1].response).toMatchObject({ status: "completed", created_at: 1_000, completed_at: 1_000, sequence_number: 8 });
    expect(shown[1].response?.output.map((m) => m.role)).toEqual(["assistant", "tool", "system"]);
    expect(shown[2].request?.input[0].content[0].text).toBe("plain");
    expect(toDisplayMessages(undefined, 0)).toEqual([]);
  });
});
