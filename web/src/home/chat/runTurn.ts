// Sends one chat turn and shows its answer as it streams in.
import { parseDataLine, LineSplitter } from "../../services/eventStream";
import { AnswerBuilder, DrawThrottle, messageText, userInput, type ChatRequest } from "./answerStream";
import { cancelTurn, fetchTurn, reconnectTurn } from "./chatAdapter";
import type { DisplayMessage, InputItem } from "./chatRules";
import { chatRequestControl, chatVars, pause, SWITCH_PAUSE_MS, useChatView } from "./chatState";

const seconds = () => Math.floor(Date.now() / 1000);
let turnController: AbortController | null = null;
let seq = 0;
/**
 * Pieces of an answer arrive far more often than a long answer can be
 * drawn: the card is handed to the view at most once per this interval, and
 * once more when the answer ends. Laying out an answer costs time with its
 * length, so a long answer waits a millisecond more per KB of its text,
 * which keeps the drawing of a whole answer in proportion to its length.
 */
export const ANSWER_RENDER_MS = 80;
export const drawInterval = (chars: number) => ANSWER_RENDER_MS + Math.floor(chars / 1024);

function replaceAnswer(id: string, builder: AnswerBuilder): void {
  useChatView.getState().setMessages((list) =>
    list.map((m) => (m.id === id ? { ...m, response: { ...builder.card, output: builder.card.output.map((o) => ({ ...o })) } } : m)),
  );
}

async function readAnswer(reply: Response, builder: AnswerBuilder, grew: () => void): Promise<void> {
  if (!reply.ok) {
    let message = `${reply.status} ${reply.statusText}`;
    try {
      const body = (await reply.json()) as { message?: string; detail?: unknown };
      message = body.message ?? (typeof body.detail === "string" ? body.detail : message);
    } catch {
      // the status says enough
    }
    builder.card.status = "failed";
    builder.card.error = message;
    return;
  }
  if (!reply.body) return;
  const reader = reply.body.getReader();
  const decoder = new TextDecoder();
  const lines = new LineSplitter();
  const take = (texts: string[]) => {
    let changed = false;
    for (const line of texts) {
      const event = parseDataLine(line);
      if (event && builder.take(event)) changed = true;
    }
    if (changed) grew();
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    take(lines.push(decoder.decode(value, { stream: true })));
  }
  take([lines.rest + decoder.decode()]);
}

async function follow(start: (signal: AbortSignal) => Promise<Response>, shown: DisplayMessage[]): Promise<void> {
  const view = useChatView.getState();
  const id = `answer-${Date.now()}-${seq++}`;
  const builder = new AnswerBuilder(seconds());
  const controller = new AbortController();
  turnController = controller;
  view.setMessages([...shown, { id, role: "assistant", response: builder.card }]);
  view.setLoading(true);
  const throttle = new DrawThrottle(
    () => replaceAnswer(id, builder),
    () => drawInterval(builder.card.output.reduce((n, m) => n + messageText(m).length, 0)),
  );
  try {
    const reply = await start(controller.signal);
    await readAnswer(reply, builder, () => throttle.grew());
    builder.finish("completed", seconds());
  } catch (e) {
    if (controller.signal.aborted || (e instanceof DOMException && e.name === "AbortError")) builder.finish("canceled", seconds());
    else {
      builder.card.error = e instanceof Error ? e.message : String(e);
      builder.finish("failed", seconds());
    }
  } finally {
    throttle.cancel();
    replaceAnswer(id, builder);
    if (turnController === controller) {
      turnController = null;
      useChatView.getState().setLoading(false);
    }
  }
}

/** The user's text as a new turn of the shown chat. */
export async function sendTurn(text: string): Promise<void> {
  if (turnRunning()) {
    stopTurn(false);
    await pause(SWITCH_PAUSE_MS);
  }
  const item = userInput(text);
  const before = useChatView.getState().messages;
  const userMessage: DisplayMessage = { id: `request-${Date.now()}-${seq++}`, role: "user", request: { input: [item] } };
  // The whole conversation goes to the adapter, which sends only the last item.
  const input: ChatRequest["input"] = [
    ...before.flatMap((m) => m.request?.input ?? ([] as InputItem[])),
    { ...item, session: { session_id: chatVars.currentSessionId, user_id: chatVars.currentUserId, channel: chatVars.currentChannel } },
  ];
  await follow((signal) => fetchTurn({ input, signal }), [...before, userMessage]);
}

/** Follows an answer the agent is still writing for the shown chat. */
export function reconnect(): Promise<void> {
  return follow(
    (signal) => reconnectTurn({ session_id: chatVars.currentSessionId, signal }),
    useChatView.getState().messages,
  );
}

/** Whether an answer is still coming in for the shown chat. */
export const turnRunning = (): boolean => chatRequestControl.running() || turnController !== null;

/** Stops the running turn; `tellService` also asks the agent to stop working on it. */
export function stopTurn(tellService = true): void {
  if (tellService) void cancelTurn({ session_id: chatVars.currentSessionId });
  chatRequestControl.handleCancel();
  turnController?.abort();
}
