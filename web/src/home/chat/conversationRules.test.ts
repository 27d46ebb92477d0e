import { describe, expect, it } from "vitest";

import { AnswerBuilder, chatBody } from "./answerStream";
import { chunkText, chunkTurn, historyUpload, readStreamLine } from "./conversationRules";

describe("conversation stream lines", () => {
  const cases: { line: string; kind: string }[] = [
    { line: "   ", kind: "skip" },
    { line: ": keep-alive", kind: "comment" },
    { line: "data:", kind: "skip" },
    { line: "data: [DONE]", kind: "skip" },
    { line: 'data: {"a":1}', kind: "chunk" },
    { line: ' {"a":1} ', kind: "chunk" },
    { line: "data: {broken", kind: "bad" },
    { line: "data: [1,2]", kind: "bad" },
  ];
  for (const c of cases)
    it(`${JSON.stringify(c.line)} is ${c.kind}`, () => {
      expect(readStreamLine(c.line).kind).toBe(c.kind);
    });
});

describe("chunk text", () => {
  const cases: { chunk: Record<string, unknown>; text: string }[] = [
    { chunk: { agent_reply: "reply", content: "other" }, text: "reply" },
    { chunk: { choices: [{ delta: { content: "d" }, message: { content: "m" } }] }, text: "d" },
    { chunk: { choices: [{ message: { content: "m" } }], content: "c" }, text: "m" },
    { chunk: { message: { content: "mc" } }, text: "mc" },
    { chunk: { content: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }] }, text: "a\nb" },
    { chunk: { agent_reply: "", meta: {} }, text: "" },
  ];
  for (const c of cases)
    it(JSON.stringify(c.chunk), () => {
      expect(chunkText(c.chunk)).toBe(c.text);
    });
});

describe("uploaded turns", () => {
  const cases: { name: string; chunk: Record<string, unknown>; roles: string[] | null }[] = [
    { name: "reply with its question", chunk: { channel: "we_chat", user_message: "q", agent_reply: "a" }, roles: ["user", "assistant"] },
    { name: "reply without a question", chunk: { channel: "we_chat", user_message: "", agent_reply: "a" }, roles: ["assistant"] },
    { name: "empty reply", chunk: { channel: "we_chat", user_message: "q", agent_reply: "" }, roles: null },
    { name: "no channel", chunk: { user_message: "q", agent_reply: "a" }, roles: null },
    {
      name: "messages win over the reply",
      chunk: { channel: "c", messages: [{ role: "assistant", content: [] }], user_message: "q", agent_reply: "a" },
      roles: ["assistant"],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(chunkTurn(c.chunk)?.map((e) => e.role) ?? null).toEqual(c.roles);
    });

  it("splits a message's parts into text, reasoning and tool calls", () => {
    const [entry] = chunkTurn({
      channel: "dingtalk",
      messages: [
        {
          role: "assistant",
          name: "agent",
          content: [
            { type: "thinking", thinking: "hmm" },
            { type: "text", text: "done" },
            { type: "tool_use", id: "t1", name: "search", input: { q: 1 } },
            { type: "tool_use", id: "t2", name: "read", raw_input: "raw" },
          ],
        },
      ],
    })!;
    expect(entry).toEqual({
      role: "assistant",
      name: "agent",
      content: [{ type: "text", text: "done" }],
      reasoningContent: "hmm",
      toolCalls: [
        { id: "t1", type: "function", function: { name: "search", arguments: '{"q":1}' } },
        { id: "t2", type: "function", function: { name: "read", arguments: "raw" } },
      ],
      toolCallId: "t1",
    });
  });

  it("counts the tokens of the upload", () => {
    const chunk = { channel: "c", token_usage: { prompt_tokens: 3, completion_tokens: 4 } };
    expect(historyUpload(chunk, [], "m", "p")).toMatchObject({ sourceFrom: "c", promptTokens: 3, completionTokens: 4, totalTokens: 7 });
    expect(historyUpload({ channel: "c" }, [], "", "").totalTokens).toBe(0);
  });
});

describe("chat turn", () => {
  it("sends only the last input item with the window's session", () => {
    const body = chatBody(
      {
        input: [
          { role: "user", type: "message", content: [{ type: "text", text: "first" }] },
          {
            role: "user",
            type: "message",
            content: [{ type: "text", text: "last" }],
            session: { session_id: "from-item", user_id: "u", channel: "x" },
          },
        ],
        biz_params: { extra: 1 },
      },
      { currentSessionId: "s1", currentUserId: "", currentChannel: "" },
    );
    expect(body).toEqual({
      input: [{ role: "user", type: "message", content: [{ type: "text", text: "last" }] }],
      session_id: "s1",
      user_id: "u",
      channel: "x",
      stream: true,
      extra: 1,
    });
  });

  it("folds the streamed events into one answer card", () => {
    const builder = new AnswerBuilder(10);
    const events = [
      { object: "message", type: "reasoning", id: "r" },
      { object: "content", type: "text", delta: true, msg_id: "r", text: "think" },
      { object: "message", type: "message", id: "a" },
      { object: "content", type: "text", delta: true, msg_id: "a", text: "Hel" },
      { object: "content", type: "text", delta: true, msg_id: "a", text: "lo" },
      { object: "content", type: "text", delta: true, msg_id: "unknown", text: "lost" },
      { object: "message", type: "message", id: "a", status: "completed" },
    ];
    for (const e of events) builder.take(e);
    builder.finish("completed", 12);
    expect(builder.card).toMatchObject({
      status: "completed",
      completed_at: 12,
      output: [
        { id: "r", type: "reasoning", content: [{ type: "text", text: "think" }] },
        { id: "a", type: "message", status: "completed", content: [{ type: "text", text: "Hello" }] },
      ],
    });
  });
});
