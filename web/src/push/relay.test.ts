import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { InboundFrame } from "./externalSession";

// The agent service as the relay's fetch sees it: every chat request is one
// turn the test answers piece by piece, or not at all. Like a real fetch, an
// aborted request fails, and so does the body of one that was answering. A
// stop is answered as `stopAnswer` says; `calls` keeps every request in order.
interface Turn {
  body: unknown;
  answer(): void;
  write(text: string): void;
  end(): void;
  aborted: boolean;
}
type StopAnswer = "stopped" | "fails" | "hangs";
const agent = vi.hoisted(() => ({ turns: [] as Turn[], calls: [] as string[], stopAnswer: "stopped" as StopAnswer }));
const aborted = () => new DOMException("The operation was aborted.", "AbortError");

function stopRequest(init: RequestInit): Promise<Response> {
  const body = JSON.parse(String(init.body)) as { session_id?: unknown };
  if (init.method !== "POST" || typeof body.session_id !== "string")
    return Promise.resolve(new Response(JSON.stringify({ detail: "session_id is required" }), { status: 422 }));
  agent.calls.push(`stop ${body.session_id}`);
  if (agent.stopAnswer === "fails") return Promise.resolve(new Response("busy", { status: 500 }));
  if (agent.stopAnswer === "hangs")
    return new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(aborted())));
  const answer = JSON.stringify({ stopped: true, session_id: body.session_id });
  return Promise.resolve(new Response(answer, { status: 200, headers: { "Content-Type": "application/json" } }));
}

vi.mock("../services/loopbackFetch", () => ({
  loopbackFetch: (url: string, init: RequestInit) => {
    if (url.endsWith("/api/console/chat/stop")) return stopRequest(init);
    if (!url.endsWith("/api/console/chat")) return Promise.resolve(new Response("Not Found", { status: 404 }));
    return new Promise<Response>((resolve, reject) => {
      let stream: ReadableStreamDefaultController<Uint8Array> | null = null;
      const body = JSON.parse(String(init.body)) as { input: { content: { text: string }[] }[] };
      agent.calls.push(`chat ${body.input[0].content[0].text}`);
      const turn: Turn = {
        body,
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
        const e = aborted();
        reject(e);
        try {
          stream?.error(e);
        } catch {
          // The stream was already cancelled by its reader.
        }
      });
      agent.turns.push(turn);
    });
  },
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

import { ZODUZ_TIMEOUT_MS } from "../services/zoduz";
import { AGENT_SILENCE_MS, AGENT_TURN_LIMIT_MS, startZoduzConnect } from "./relay";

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
// The agent answers a turn whole and at once.
async function answerAtOnce(turn: Turn, text: string): Promise<void> {
  turn.answer();
  turn.write(piece(text));
  turn.end();
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  // The relay tells the page's other views of the session.
  vi.stubGlobal("window", new EventTarget());
  agent.turns.length = 0;
  agent.calls.length = 0;
  agent.stopAnswer = "stopped";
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
    await answerAtOnce(agent.turns[1], "好的");
    expect(repliedTo()).toEqual(["second"]);
    expect(sent.frames[0].data).toMatchObject({ content: "好的" });
    // The agent is told to stop the turn that was given up before the next one is asked; a turn that ends is not stopped.
    expect(agent.calls).toEqual(["chat 一", "stop we_chat:user:peer", "chat 二"]);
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
    await answerAtOnce(agent.turns[1], "在");
    expect(repliedTo()).toEqual(["after"]);
    expect(agent.calls).toEqual(["chat 一", "stop we_chat:user:peer", "chat 二"]);
  });
});

// A byte or a keep-alive now and then restarts the silence limit each time;
// the turn's own limit still ends it, and the agent is told to stop it.
describe("a relay turn the agent keeps alive without ending", () => {
  const STEP = 14 * MINUTE;
  const cases: { name: string; trickle: string; stop: StopAnswer }[] = [
    { name: "one byte every 14 minutes", trickle: " ", stop: "stopped" },
    { name: "a keep-alive comment every 14 minutes", trickle: ": keep-alive\n\n", stop: "stopped" },
    { name: "a stop the agent refuses", trickle: " ", stop: "fails" },
    { name: "a stop the agent never answers", trickle: " ", stop: "hangs" },
  ];
  for (const c of cases)
    it(`${c.name}: ended at the turn's limit, and the next message goes on`, async () => {
      expect(AGENT_TURN_LIMIT_MS).toBeGreaterThanOrEqual(60 * MINUTE);
      expect(AGENT_TURN_LIMIT_MS).toBeLessThanOrEqual(24 * 60 * MINUTE);
      agent.stopAnswer = c.stop;
      sent.handler!(frame("first", "一"));
      sent.handler!(frame("second", "二"));
      await settle();
      const first = agent.turns[0];
      first.answer();
      first.write(piece("正在"));
      await settle();

      let elapsed = 0;
      while (elapsed + STEP < AGENT_TURN_LIMIT_MS) {
        await vi.advanceTimersByTimeAsync(STEP);
        elapsed += STEP;
        first.write(c.trickle);
        await settle();
      }
      await vi.advanceTimersByTimeAsync(AGENT_TURN_LIMIT_MS - elapsed - 1);
      expect(first.aborted).toBe(false);
      expect(agent.calls).toEqual(["chat 一"]);
      expect(log.errors).toEqual([]);

      await vi.advanceTimersByTimeAsync(1);
      await settle();
      expect(first.aborted).toBe(true);
      expect(log.errors[0]).toMatch(/^\[zoduz-connect\] process failed: /);
      // The next message is asked once the stop is answered, or once its own time limit is past.
      if (c.stop === "hangs") {
        expect(agent.calls).toEqual(["chat 一", "stop we_chat:user:peer"]);
        await vi.advanceTimersByTimeAsync(ZODUZ_TIMEOUT_MS);
        await settle();
      }
      expect(agent.calls).toEqual(["chat 一", "stop we_chat:user:peer", "chat 二"]);
      expect(log.errors.slice(1)).toEqual(c.stop === "stopped" ? [] : [expect.stringMatching(/stopping the agent's turn failed/)]);

      await answerAtOnce(agent.turns[1], "好的");
      expect(repliedTo()).toEqual(["second"]);
      expect(sent.frames[0].data).toMatchObject({ content: "好的" });
    });
});
