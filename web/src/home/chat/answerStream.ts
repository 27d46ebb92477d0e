// One chat turn: the body sent to the agent service and the answer card
// built from the events it streams back.
import type { ChatVars } from "./chatSessionManager";
import { partsText, type InputItem, type OutputMessage, type ResponseCard } from "./chatRules";

export interface ChatRequest {
  input?: (InputItem & { session?: { session_id?: string; user_id?: string; channel?: string } })[];
  biz_params?: Record<string, unknown>;
  signal?: AbortSignal;
}

/** The console chat body: only the last input item travels. */
export function chatBody(request: ChatRequest, vars: ChatVars): Record<string, unknown> {
  const input = request.input ?? [];
  const last = input[input.length - 1];
  const session = last?.session;
  const item = last ? { ...last } : undefined;
  if (item) delete item.session;
  return {
    input: item ? [item] : [],
    session_id: vars.currentSessionId || session?.session_id || "",
    user_id: vars.currentUserId || session?.user_id || "default",
    channel: vars.currentChannel || session?.channel || "console",
    stream: true,
    ...(request.biz_params ?? {}),
  };
}

export function userInput(text: string): InputItem {
  return { role: "user", type: "message", content: [{ type: "text", text }] };
}

type Obj = Record<string, unknown>;

/** Folds the events of the console chat stream into one answer card. */
export class AnswerBuilder {
  readonly card: ResponseCard;
  private readonly byId = new Map<string, OutputMessage>();

  constructor(nowSeconds: number) {
    this.card = { output: [], status: "in_progress", created_at: nowSeconds };
  }

  /** Takes one event; true when the card changed. */
  take(event: Obj): boolean {
    if (event.object === "message" && typeof event.id === "string") {
      let message = this.byId.get(event.id);
      if (!message) {
        message = { id: event.id, type: String(event.type ?? "message"), role: String(event.role ?? "assistant"), content: [] };
        this.byId.set(event.id, message);
        this.card.output.push(message);
      }
      if (typeof event.status === "string") message.status = event.status;
      if (Array.isArray(event.content) && event.content.length > 0) message.content = event.content;
      return true;
    }
    if (event.object === "content" && typeof event.msg_id === "string") {
      const message = this.byId.get(event.msg_id);
      if (!message) return false;
      const parts = Array.isArray(message.content) ? (message.content as Obj[]) : [];
      if (event.type === "text" && typeof event.text === "string") {
        const last = parts[parts.length - 1];
        if (event.delta === true && last && last.type === "text") last.text = String(last.text ?? "") + event.text;
        else if (event.delta === true) parts.push({ type: "text", text: event.text });
        else parts.splice(0, parts.length, { type: "text", text: event.text });
      } else if (event.type === "data") {
        parts.push({ type: "data", data: event.data });
      } else return false;
      message.content = parts;
      return true;
    }
    if (event.object === "response") {
      if (typeof event.status === "string") this.card.status = event.status;
      if (typeof event.error === "string") this.card.error = event.error;
      else if (event.error && typeof event.error === "object")
        this.card.error = String((event.error as Obj).message ?? JSON.stringify(event.error));
      return true;
    }
    return false;
  }

  finish(status: string, nowSeconds: number): void {
    if (this.card.status === "in_progress" || this.card.status === "created") this.card.status = status;
    this.card.completed_at = nowSeconds;
  }
}

/** The text of a message's parts. */
export function messageText(message: OutputMessage): string {
  return partsText(message.content);
}

/** Runs `draw` once, a while after the first of any number of changes. */
export class DrawThrottle {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly draw: () => void,
    private readonly interval: () => number,
  ) {}

  grew(): void {
    if (this.timer === null) this.timer = setTimeout(() => this.fire(), this.interval());
  }

  private fire(): void {
    this.timer = null;
    this.draw();
  }

  /** Drops a pending drawing (the last one is done by hand). */
  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
