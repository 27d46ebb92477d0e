// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const fetched = vi.hoisted(() => ({ reply: null as null | (() => Promise<Response>) }));

vi.mock("../../services/loopbackFetch", () => ({ loopbackFetch: () => fetched.reply!() }));
vi.mock("../../services/zoduz", () => ({
  zoduzUrl: (p: string) => `http://127.0.0.1:18925/api${p}`,
  zoduzRequest: async () => ({}),
  zoduzApi: {
    getActiveModels: async () => ({ active_llm: { provider_id: "kestro", model: "kestro" } }),
    listChats: async () => [],
    getChat: async () => ({}),
    createChat: async (c: unknown) => c,
    updateChat: async () => ({}),
    deleteChat: async () => ({}),
  },
}));
vi.mock("../../stores/useUserStore", () => ({ useUserStore: { getState: () => ({ getUserInfo: async () => undefined }) } }));

import { startNewTask } from "./chatActions";
import { fetchTurn } from "./chatAdapter";
import { chatRequestControl, useChatView } from "./chatState";
import { ANSWER_RENDER_MS, sendTurn } from "./runTurn";

const encoder = new TextEncoder();
const event = (value: unknown) => encoder.encode(`data: ${JSON.stringify(value)}\n\n`);
const piece = (text: string) => event({ object: "content", type: "text", delta: true, msg_id: "m1", text });
const opening = event({ object: "message", type: "message", id: "m1", status: "in_progress" });

/** A reply stream the test feeds by hand. */
function handFed() {
  let feed!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (feed = c) });
  return { reply: () => Promise.resolve(new Response(body, { headers: { "Content-Type": "text/event-stream" } })), feed };
}

const shownText = () => {
  const answer = useChatView.getState().messages.at(-1)?.response;
  const content = answer?.output[0]?.content;
  return Array.isArray(content) ? content.map((p) => (p as { text?: string }).text ?? "").join("") : "";
};

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => {
  chatRequestControl.clearController();
  useChatView.setState({ messages: [], loading: false });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a streamed answer", () => {
  it("is handed to the view at most once per interval, and once more at its end", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const stream = handFed();
    fetched.reply = stream.reply;
    let handed = 0;
    const stop = useChatView.subscribe((s, before) => void (s.messages !== before.messages && handed++));
    const turn = sendTurn("问题");
    await vi.waitFor(() => expect(useChatView.getState().loading).toBe(true));
    handed = 0;
    stream.feed.enqueue(opening);
    for (let i = 0; i < 200; i++) stream.feed.enqueue(piece("x"));
    await flush();
    expect(handed).toBe(0);
    await vi.advanceTimersByTimeAsync(ANSWER_RENDER_MS);
    expect(handed).toBe(1);
    expect(shownText()).toBe("x".repeat(200));
    for (let i = 0; i < 100; i++) stream.feed.enqueue(piece("y"));
    stream.feed.close();
    await vi.advanceTimersByTimeAsync(0);
    await turn;
    stop();
    expect(handed).toBe(2);
    expect(shownText()).toBe("x".repeat(200) + "y".repeat(100));
    expect(useChatView.getState().messages.at(-1)?.response?.status).toBe("completed");
  });
});

describe("the running turn's controller", () => {
  it.each([
    {
      name: "a turn that fails on the network",
      reply: () => Promise.reject(new TypeError("Load failed")),
    },
    {
      name: "a reply stream that breaks",
      reply: () => {
        const body = new ReadableStream<Uint8Array>({
          start: (c) => {
            c.enqueue(opening);
            c.enqueue(piece("half an answer"));
            setTimeout(() => c.error(new TypeError("connection reset")), 0);
          },
        });
        return Promise.resolve(new Response(body));
      },
    },
  ])("is forgotten after $name, so that 新任务 starts a new task, shown in the click's own turn", async ({ reply }) => {
    fetched.reply = reply;
    await sendTurn("会失败的问题");
    expect(useChatView.getState().messages.at(-1)?.response?.status).toBe("failed");
    await vi.waitFor(() => expect(chatRequestControl.running()).toBe(false));
    const before = useChatView.getState().currentId;
    const navigate = vi.fn();
    // With nothing to stop there is nothing to wait for: until the chat is
    // shown, the route before it stays and the input box is hidden.
    const started = startNewTask(navigate);
    expect(navigate).toHaveBeenCalledWith("/ai-chat");
    expect(useChatView.getState().currentId).not.toBe(before);
    expect(useChatView.getState().messages).toEqual([]);
    await started;
  });

  it("an older turn that ends leaves a newer turn's controller registered", async () => {
    const older = handFed();
    fetched.reply = older.reply;
    const reply = await fetchTurn({ input: [{ role: "user", type: "message", content: [{ type: "text", text: "a" }] }] });
    const newer = new AbortController();
    chatRequestControl.setAbortController(newer);
    older.feed.close();
    await reply.text();
    await flush();
    expect(chatRequestControl.abortController).toBe(newer);
  });
});
