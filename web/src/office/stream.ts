// Reading the agent's streamed reply: event-stream lines out of decoded
// chunks, and the reply text out of the events. Reasoning messages are kept
// out of the reply. A runaway stream is bounded: the reply text stops
// growing at its cap, and a line that never ends is not kept whole.
import { parseDataLine } from "../services/eventStream";
import { cleanPrefix } from "./fit";

/** The most reply text kept of one stream, in UTF-16 code units (some 4 MB in memory). */
export const MAX_REPLY_UNITS = 2 * 1024 * 1024;
/** An unfinished line longer than this cannot carry an event the reply could take. */
export const MAX_LINE_UNITS = MAX_REPLY_UNITS + 64 * 1024;

/** Collects the reply text from the stream's events, up to `limit` code units. */
export class ReplyCollector {
  private readonly reasoning = new Set<string>();
  private readonly messages = new Set<string>();
  text = "";
  /** Set once text past the limit arrived; it was left out, and so is all that follows. */
  cut = false;

  constructor(private readonly limit = MAX_REPLY_UNITS) {}

  /** Takes one event; true when the reply text grew. */
  take(event: Record<string, unknown>): boolean {
    if (event.object === "message" && typeof event.id === "string") {
      if (event.type === "reasoning") this.reasoning.add(event.id);
      else if (event.type === "message") this.messages.add(event.id);
      return false;
    }
    if (event.object === "content" && event.delta === true && event.type === "text") {
      const owner = typeof event.msg_id === "string" ? event.msg_id : undefined;
      if (owner !== undefined && this.reasoning.has(owner) && !this.messages.has(owner)) return false;
      if (typeof event.text !== "string" || event.text === "" || this.cut) return false;
      const room = this.limit - this.text.length;
      if (event.text.length <= room) {
        this.text += event.text;
        return true;
      }
      this.cut = true;
      const part = cleanPrefix(event.text, room);
      this.text += part;
      return part !== "";
    }
    return false;
  }

  /** Takes every finished line of a chunk; true when the reply text grew. */
  takeLines(lines: string[]): boolean {
    let grew = false;
    for (const line of lines) {
      const event = parseDataLine(line);
      if (event && this.take(event)) grew = true;
    }
    return grew;
  }
}

/**
 * Runs `render` at most once per `interval` ms while text grows: the first
 * growth since the last render schedules one `interval` later.
 */
export class RenderThrottle {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly render: () => void,
    private readonly interval = 80,
  ) {}

  grew(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.render();
    }, this.interval);
  }

  /** Drops a pending render (the final render follows at the stream's end). */
  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

/** A render of a streaming reply that takes longer than this shows the rest of that stream as plain text. */
export const SLOW_RENDER_MS = 50;

/**
 * The renders of a reply while it streams. Each one renders the whole text
 * again, so once one of them is slow the following ones show plain text and
 * the page stays responsive; the render at the stream's end is a full one.
 */
export class DraftRenderer {
  private plainOnly = false;

  constructor(
    private readonly render: (markdown: string) => string,
    private readonly plain: (text: string) => string,
    private readonly budgetMs = SLOW_RENDER_MS,
    private readonly now: () => number = () => performance.now(),
  ) {}

  draft(text: string): string {
    if (this.plainOnly) return this.plain(text);
    const start = this.now();
    const html = this.render(text);
    if (this.now() - start > this.budgetMs) this.plainOnly = true;
    return html;
  }
}
