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

/** Runs `draw` in the display's next frame. */
export type FrameRequest = (draw: () => void) => void;

export const nextFrame: FrameRequest = (draw) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => draw());
  else setTimeout(draw, 16);
};

/**
 * The drafts of a reply while it streams. The text is handed to the renderer
 * at most once per `interval` and only once the previous draft is back, and
 * the panel keeps the last finished drawing until the next one arrives: the
 * page never waits on the renderer. A drawing is put in at most once per
 * frame, and never sooner than `interval` after the one before. Once a draft
 * comes back as plain text (the renderer's deadline, the size cap), the rest
 * of the stream is drawn as text at once; the drawing at its end is a full
 * one again, made by the caller.
 */
export class LiveDrawing<Drawing> {
  private readonly throttle: RenderThrottle;
  private inFlight = false;
  private wanted = false;
  private plainOnly = false;
  private stopped = false;
  private waiting: Drawing | null = null;
  private drawTimer: ReturnType<typeof setTimeout> | null = null;
  private lastDrawn = -Infinity;

  constructor(
    private readonly parts: {
      text: () => string;
      render: (text: string) => Promise<Drawing>;
      isPlain: (drawing: Drawing) => boolean;
      plain: (text: string) => Drawing;
      show: (drawing: Drawing) => void;
      interval?: number;
      frame?: FrameRequest;
      now?: () => number;
    },
  ) {
    this.throttle = new RenderThrottle(() => this.draft(), this.interval);
  }

  private get interval(): number {
    return this.parts.interval ?? 80;
  }

  /** The text grew. */
  grew(): void {
    if (!this.stopped) this.throttle.grew();
  }

  /** The stream ended: no draft is drawn from here on. */
  stop(): void {
    this.stopped = true;
    this.throttle.cancel();
    if (this.drawTimer !== null) clearTimeout(this.drawTimer);
    this.drawTimer = null;
    this.waiting = null;
  }

  private draft(): void {
    if (this.stopped) return;
    if (this.inFlight) {
      this.wanted = true;
      return;
    }
    const text = this.parts.text();
    if (this.plainOnly) {
      this.present(this.parts.plain(text));
      return;
    }
    this.inFlight = true;
    this.parts.render(text).then(
      (drawing) => this.drafted(drawing),
      () => this.drafted(this.parts.plain(text)),
    );
  }

  private drafted(drawing: Drawing): void {
    this.inFlight = false;
    if (this.stopped) return;
    if (this.parts.isPlain(drawing)) this.plainOnly = true;
    this.present(drawing);
    if (this.wanted) {
      this.wanted = false;
      this.throttle.grew();
    }
  }

  private present(drawing: Drawing): void {
    this.waiting = drawing;
    if (this.drawTimer !== null) return;
    const now = this.parts.now ?? (() => performance.now());
    const wait = Math.max(0, this.lastDrawn + this.interval - now());
    this.drawTimer = setTimeout(() => {
      (this.parts.frame ?? nextFrame)(() => {
        this.drawTimer = null;
        const waiting = this.waiting;
        this.waiting = null;
        if (this.stopped || waiting === null) return;
        this.lastDrawn = now();
        this.parts.show(waiting);
      });
    }, wait);
  }
}
