import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { InboundFrame } from "./externalSession";

// The agent service as the relay's fetch sees it: every chat request is one
// turn the test answers piece by piece, or not at all. Like a real fetch, an
// aborted request fails, and so does the body of one that was answering.
interface Turn {
  body: unknown;
  answer(): void;
  write(text: string): void;
  end(): void;
  aborted: boolean;
}
const agent = vi.hoisted(() => ({ turns: [] as Turn[] }));
vi.mock("../services/loopbackFetch", () => ({
  loopbackFetch: (_url: string, init: RequestInit) =>
    new Promise<Response>((resolve, reject) => {
      let stream: ReadableStreamDefaultController<Uint8Array> | null = null;
      const turn: Turn = {
        body: JSON.parse(String(init.body)),
        aborted: false,
        answer: () =>
          resolve(
            new Response(
              new ReadableStream<Uint8Array>({
                start: (c) => void (stream = c),
              }),
              { status: 200, headers: { "Content-Type": "text/event-stream" } },
            ),
          ),
        write: (text) => stream?.enqueue(new TextEncoder().encode(text)),
        end: () => stream?.close(),
      };
      init.signal?.addEventListener("abort", () => {
        turn.aborted = true;
        const e = new DOMException("The operation was aborted.", "AbortError");
        reject(e);
        try {
          stream?.error(e);
        } catch {
          // The stream was already cancelled by its reader.
        }
      });
      agent.turns.push(turn);
    }),
}));

const sent = vi.hoisted(() => ({ frames: [] as Record<string, unknown>[], handler: null as ((f: InboundFrame) => void) | null }));
vi.mock("./pushSocket", () => ({
  pushSocket: {
    subscribe: (h: (f: InboundFrame) => void) => {
      sent.handler = h;
      return () => undefined;
    },
    send: (frame: Record<string, unknown>) => {
      sent.frames.push(frame);
      return true;
    },
    connect: () => Promise.resolve(),
    disconnect: () => undefined,
  },
}));
vi.mock("./files", () => ({ handleToolFileOutput: () => Promise.resolve(false), pushSend: () => Promise.resolve() }));
vi.mock("../shell", () => ({ emitTo: () => Promise.resolve() }));
const log = vi.hoisted(() => ({ errors: [] as string[] }));
vi.mock("../services/log", () => ({
  logInfo: () => Promise.resolve(),
  logError: (text: string) => {
    log.errors.push(text);
    return Promise.resolve();
  },
  logPrefix: (t: string) => t,
}));

import { AGENT_SILENCE_MS, startZoduzConnect } from "./relay";

const MINUTE = 60_000;
const frame = (requestId: string, content: string): InboundFrame => ({
  cmd: "push_message",
  fromWsId: "peer",
  toWsId: "me",
  requestId,
  data: { type: "text", content },
});
const piece = (text: string) => `data: ${JSON.stringify({ content: text })}\n\n`;
const repliedTo = () => sent.frames.map((f) => f.requestId);
// Lets the answered fetch and the reads that follow it run.
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  // The relay tells the page's other views of the session.
  vi.stubGlobal("window", new EventTarget());
  agent.turns.length = 0;
  sent.frames.length = 0;
  log.errors.length = 0;
  startZoduzConnect();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("a relay turn the agent goes silent in", () => {
  it("ends after the limit counted from the agent's last byte, without a reply frame, and the next message is answered", async () => {
    expect(AGENT_SILENCE_MS).toBe(15 * MINUTE);
    sent.handler!(frame("first", "一"));
    sent.handler!(frame("second", "二"));
    await settle();
    expect(agent.turns).toHaveLength(1);
    const first = agent.turns[0];
    first.answer();
    first.write(piece("正在"));
    await settle();

    // A long tool run that keeps streaming its progress is not cut.
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(AGENT_SILENCE_MS - MINUTE);
      first.write(piece("…"));
      await settle();
    }
    await vi.advanceTimersByTimeAsync(AGENT_SILENCE_MS - 1);
    expect(first.aborted).toBe(false);
    expect(agent.turns).toHaveLength(1);
    expect(log.errors).toEqual([]);

    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(first.aborted).toBe(true);
    expect(log.errors).toHaveLength(1);
    expect(log.errors[0]).toMatch(/^\[zoduz-connect\] process failed: /);
    expect(repliedTo()).toEqual([]);

    expect(agent.turns).toHaveLength(2);
    expect(agent.turns[1].body).toMatchObject({ input: [{ content: [{ text: "二" }] }] });
    agent.turns[1].answer();
    agent.turns[1].write(piece("好的"));
    agent.turns[1].end();
    await settle();
    expect(repliedTo()).toEqual(["second"]);
    expect(sent.frames[0].data).toMatchObject({ content: "好的" });
  });

  it("ends a request the agent never answers, and the next message is answered", async () => {
    sent.handler!(frame("hung", "一"));
    sent.handler!(frame("after", "二"));
    await settle();
    await vi.advanceTimersByTimeAsync(AGENT_SILENCE_MS - 1);
    expect(agent.turns).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(agent.turns[0].aborted).toBe(true);
    expect(log.errors).toEqual([expect.stringMatching(/^\[zoduz-connect\] process failed: /)]);

    expect(agent.turns).toHaveLength(2);
    agent.turns[1].answer();
    agent.turns[1].write(piece("在"));
    agent.turns[1].end();
    await settle();
    expect(repliedTo()).toEqual(["after"]);
  });
});
