import { describe, expect, it, vi } from "vitest";

import { LineSplitter } from "../services/eventStream";
import { LiveDrawing, RenderThrottle, ReplyCollector } from "./stream";

const data = (event: object) => `data: ${JSON.stringify(event)}\n`;

// Feeds `chunks` through the splitter and collector as the page does.
function replyOf(chunks: string[]): string {
  const lines = new LineSplitter();
  const reply = new ReplyCollector();
  for (const chunk of chunks) reply.takeLines(lines.push(chunk));
  return reply.text;
}

describe("the reply stream", () => {
  const msg = (id: string, type: string) => data({ object: "message", id, type });
  const text = (msg_id: string, t: string) => data({ object: "content", delta: true, type: "text", msg_id, text: t });
  const cases: { name: string; chunks: string[]; reply: string }[] = [
    { name: "a plain reply", chunks: [msg("m", "message"), text("m", "准"), text("m", "奏")], reply: "准奏" },
    {
      name: "reasoning filtered out",
      chunks: [msg("r", "reasoning"), text("r", "thinking"), msg("m", "message"), text("m", "答")],
      reply: "答",
    },
    { name: "only reasoning", chunks: [msg("r", "reasoning"), text("r", "a"), text("r", "b")], reply: "" },
    { name: "an id announced as both", chunks: [msg("x", "reasoning"), msg("x", "message"), text("x", "ok")], reply: "ok" },
    { name: "text of an unannounced message", chunks: [text("u", "hi")], reply: "hi" },
    { name: "a line split across chunks", chunks: [msg("m", "message"), text("m", "你好").slice(0, 20), text("m", "你好").slice(20)], reply: "你好" },
    { name: "a line that is not JSON", chunks: ["data: {nope\n", text("m", "go on")], reply: "go on" },
    { name: "done, blanks, comments and other fields", chunks: ["data: [DONE]\n", "data:\n", ": ping\n", "event: x\n", text("m", "a")], reply: "a" },
    { name: "CR LF line ends", chunks: [text("m", "a").replace("\n", "\r\n"), text("m", "b")], reply: "ab" },
    { name: "not a delta", chunks: [data({ object: "content", delta: false, type: "text", text: "full" })], reply: "" },
    { name: "an unfinished last line", chunks: [text("m", "a"), text("m", "lost").trimEnd()], reply: "a" },
  ];
  for (const c of cases) it(c.name, () => expect(replyOf(c.chunks)).toBe(c.reply));

  it("stops taking text at its cap, and drops a line that outgrows its limit", () => {
    const cases: { name: string; texts: string[]; reply: string; cut: boolean }[] = [
      { name: "up to the cap", texts: ["abc", "de"], reply: "abcde", cut: false },
      { name: "one past it", texts: ["abc", "def"], reply: "abcde", cut: true },
      { name: "nothing after the cut", texts: ["abcdef", "g"], reply: "abcde", cut: true },
      { name: "no half character at the cut", texts: ["abcd😀"], reply: "abcd", cut: true },
    ];
    for (const c of cases) {
      const reply = new ReplyCollector(5);
      for (const t of c.texts) reply.take({ object: "content", delta: true, type: "text", text: t });
      expect({ reply: reply.text, cut: reply.cut }, c.name).toEqual({ reply: c.reply, cut: c.cut });
    }
  });
});

describe("the render throttle", () => {
  it("renders once per interval, 80 ms after the first growth", () => {
    vi.useFakeTimers();
    try {
      const render = vi.fn();
      const throttle = new RenderThrottle(render, 80);
      throttle.grew();
      vi.advanceTimersByTime(50);
      throttle.grew();
      vi.advanceTimersByTime(29);
      expect(render).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(render).toHaveBeenCalledTimes(1);
      throttle.grew();
      throttle.cancel();
      vi.advanceTimersByTime(200);
      expect(render).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the drafts of a streaming reply", () => {
  type Drawing = { html: string } | { plain: string };
  // The renderer answers when the test says so; frames run when the test says so.
  function drafts() {
    let text = "";
    const asked: { text: string; answer: (d: Drawing) => void }[] = [];
    const frames: (() => void)[] = [];
    const shown: string[] = [];
    const live = new LiveDrawing<Drawing>({
      text: () => text,
      render: (t) => new Promise((answer) => asked.push({ text: t, answer })),
      isPlain: (d) => "plain" in d,
      plain: (t) => ({ plain: t }),
      show: (d) => shown.push("html" in d ? d.html : `plain:${d.plain}`),
      interval: 80,
      frame: (draw) => frames.push(draw),
    });
    const grow = (more: string) => {
      text += more;
      live.grew();
    };
    const runFrames = () => frames.splice(0).forEach((f) => f());
    return { live, grow, asked, runFrames, shown };
  }

  it("keep the last drawing until the next is back, one renderer job at a time, one drawing per frame", async () => {
    vi.useFakeTimers();
    try {
      const { grow, asked, runFrames, shown } = drafts();
      grow("a");
      await vi.advanceTimersByTimeAsync(80);
      expect(asked.map((a) => a.text)).toEqual(["a"]);
      // More text while that job runs: it waits for the job, and the panel for its drawing.
      grow("b");
      await vi.advanceTimersByTimeAsync(200);
      expect([asked.length, shown]).toEqual([1, []]);
      asked[0].answer({ html: "<p>a</p>" });
      await vi.advanceTimersByTimeAsync(0);
      runFrames();
      expect(shown).toEqual(["<p>a</p>"]);
      // The text that came meanwhile is asked for next, the throttle's interval later.
      await vi.advanceTimersByTimeAsync(80);
      expect(asked.map((a) => a.text)).toEqual(["a", "ab"]);
      // Two drawings back before the next frame: only the newer is put in.
      asked[1].answer({ html: "<p>ab</p>" });
      grow("c");
      await vi.advanceTimersByTimeAsync(80);
      asked[2].answer({ html: "<p>abc</p>" });
      await vi.advanceTimersByTimeAsync(80);
      runFrames();
      expect(shown).toEqual(["<p>a</p>", "<p>abc</p>"]);
      // A draft that came back as text turns the rest of the stream to text, without the renderer.
      grow("d");
      await vi.advanceTimersByTimeAsync(80);
      asked[3].answer({ plain: "abcd" });
      await vi.advanceTimersByTimeAsync(80);
      runFrames();
      grow("e");
      await vi.advanceTimersByTimeAsync(160);
      runFrames();
      expect(asked).toHaveLength(4);
      expect(shown.slice(2)).toEqual(["plain:abcd", "plain:abcde"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("draw nothing once the stream has ended, also what was on its way", async () => {
    vi.useFakeTimers();
    try {
      const { live, grow, asked, runFrames, shown } = drafts();
      grow("a");
      await vi.advanceTimersByTimeAsync(80);
      asked[0].answer({ html: "<p>a</p>" });
      await vi.advanceTimersByTimeAsync(0);
      live.stop();
      runFrames();
      grow("b");
      await vi.advanceTimersByTimeAsync(500);
      runFrames();
      expect([shown, asked.length]).toEqual([[], 1]);
    } finally {
      vi.useRealTimers();
    }
  });
});
