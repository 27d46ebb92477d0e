import { describe, expect, it } from "vitest";

import { SegmentCollector, readDataLine, streamDelta, toolFileOutput } from "./streamSegments";

describe("stream lines", () => {
  const cases = [
    { name: "a JSON data line", line: ' data: {"content":"hi"} ', want: { kind: "chunk", chunk: { content: "hi" } } },
    { name: "[DONE]", line: "data: [DONE]", want: { kind: "none" } },
    { name: "data: with nothing after it", line: "data:", want: { kind: "none" } },
    { name: "a line without data:", line: "event: message", want: { kind: "none" } },
  ];
  for (const c of cases) it(c.name, () => expect(readDataLine(c.line)).toEqual(c.want));
  it("a data line that is not JSON is reported", () => expect(readDataLine("data: {oops").kind).toBe("bad"));
});

describe("the text of a chunk", () => {
  const cases = [
    { name: "a completion delta", chunk: { choices: [{ delta: { content: "a" } }] }, want: "a" },
    { name: "an empty delta wins over the message", chunk: { choices: [{ delta: { content: "" }, message: { content: "m" } }] }, want: "" },
    { name: "the choice's message", chunk: { choices: [{ message: { content: "m" } }] }, want: "m" },
    { name: "the chunk's message", chunk: { message: { content: "n" } }, want: "n" },
    { name: "the chunk's content", chunk: { content: "c" }, want: "c" },
    {
      name: "a list of items: text items joined, text before content",
      chunk: { content: [{ type: "text", text: "x" }, { type: "image", text: "no" }, { type: "text", text: "", content: "y" }, { type: "text" }] },
      want: "x\ny",
    },
    { name: "nothing readable", chunk: { object: "message", id: "m1" }, want: "" },
  ];
  for (const c of cases) it(c.name, () => expect(streamDelta(c.chunk)).toBe(c.want));
});

describe("send_file_to_user tool output", () => {
  const done = { object: "content", type: "data", status: "completed", data: { name: "send_file_to_user", output: "[]" } };
  const cases = [
    { name: "on WeChat", chunk: done, channel: "we_chat", want: "[]" },
    { name: "on another channel it is an ordinary chunk", chunk: done, channel: "qq", want: null },
    { name: "still running", chunk: { ...done, status: "in_progress" }, channel: "we_chat", want: null },
    { name: "another tool", chunk: { ...done, data: { name: "read_file", output: "[]" } }, channel: "we_chat", want: null },
    { name: "empty output", chunk: { ...done, data: { name: "send_file_to_user", output: "" } }, channel: "we_chat", want: null },
  ];
  for (const c of cases) it(c.name, () => expect(toolFileOutput(c.chunk, c.channel)).toBe(c.want));
});

describe("segments pushed while the answer is produced", () => {
  const cases = [
    { name: "149 characters wait for the end", chunks: ["x".repeat(149)], segments: [], last: "x".repeat(149) },
    { name: "150 characters go at once", chunks: ["x".repeat(100), "y".repeat(50)], segments: ["x".repeat(100) + "y".repeat(50)], last: "" },
    { name: "a line break sends the whole segment, unsplit", chunks: ["a", "b\nc"], segments: ["ab\nc"], last: "" },
    { name: "spaces then a line break trim to nothing", chunks: ["   ", " \n"], segments: [""], last: "" },
    { name: "the rest after a break waits", chunks: ["one\n", "two"], segments: ["one"], last: "two" },
  ];
  for (const c of cases)
    it(c.name, () => {
      const p = new SegmentCollector();
      const segments: string[] = [];
      for (const t of c.chunks) {
        const due = p.add(t);
        if (due !== null) segments.push(due);
      }
      expect(segments).toEqual(c.segments);
      expect(p.take()).toBe(c.last);
      expect(p.full).toBe(c.chunks.join(""));
    });
});
