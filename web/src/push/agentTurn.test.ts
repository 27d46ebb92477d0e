import { describe, expect, it } from "vitest";

import { AnswerBuilder, messageText } from "../home/chat/answerStream";
import { ReplyCollector } from "../office/stream";
import { LineSplitter, parseDataLine } from "../services/eventStream";
import { SegmentCollector, readDataLine, streamDelta } from "./streamSegments";

// One console chat turn as the agent service streams it (and the stand-in
// agent service replays it): a reasoning message, a reply message filled by
// increments, and the completed reply once more, whole.
function agentTurn(parts: string[]): string {
  const data = (event: object) => `data: ${JSON.stringify(event)}\n\n`;
  const reply = parts.join("");
  return [
    data({ type: "start" }),
    data({ object: "message", type: "reasoning", id: "r", role: "assistant", status: "in_progress" }),
    data({ object: "content", type: "text", delta: true, msg_id: "r", text: "思考中…" }),
    data({ object: "message", type: "reasoning", id: "r", role: "assistant", status: "completed" }),
    data({ object: "message", type: "message", id: "m", role: "assistant", status: "in_progress" }),
    ...parts.map((text) => data({ object: "content", type: "text", delta: true, msg_id: "m", text })),
    data({ object: "message", type: "message", id: "m", role: "assistant", status: "completed", content: [{ object: "content", type: "text", msg_id: "m", text: reply }] }),
    data({ type: "done" }),
    "data: [DONE]\n\n",
  ].join("");
}

function officeReads(stream: string): string {
  const reply = new ReplyCollector();
  reply.takeLines(new LineSplitter().push(stream));
  return reply.text;
}

// The home chat keeps the reasoning as its own folded message; the reply is
// what its other messages say.
function homeReads(stream: string): { reply: string; reasoning: string } {
  const builder = new AnswerBuilder(0);
  for (const line of new LineSplitter().push(stream)) {
    const event = parseDataLine(line);
    if (event) builder.take(event);
  }
  const text = (reasoning: boolean) =>
    builder.card.output
      .filter((m) => (m.type === "reasoning") === reasoning)
      .map(messageText)
      .join("");
  return { reply: text(false), reasoning: text(true) };
}

function relayReads(stream: string): { full: string; segments: string[] } {
  const collector = new SegmentCollector();
  const segments: string[] = [];
  for (const line of new LineSplitter().push(stream)) {
    const read = readDataLine(line);
    if (read.kind !== "chunk") continue;
    const due = collector.add(streamDelta(read.chunk));
    if (due) segments.push(due);
  }
  const last = collector.take();
  if (last) segments.push(last);
  return { full: collector.full, segments };
}

describe("one agent turn, read by the office view, the home chat and the channel relay", () => {
  const cases = [
    { name: "a short reply", parts: ["正在", "处理：", "你好"], reply: "正在处理：你好", segments: ["正在处理：你好"] },
    { name: "a reply with a line break", parts: ["第一行\n", "第二行"], reply: "第一行\n第二行", segments: ["第一行\n第二行"] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const stream = agentTurn(c.parts);
      expect(officeReads(stream)).toBe(c.reply);
      expect(homeReads(stream)).toEqual({ reply: c.reply, reasoning: "思考中…" });
      expect(relayReads(stream)).toEqual({ full: c.reply, segments: c.segments });
    });
});
