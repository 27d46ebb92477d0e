// A time limit on a stream that counts from the last thing it brought, so a
// long answer that keeps coming is never cut while a silent one ends; and,
// when given, a limit on the whole request, so a trickle cannot hold it open
// for ever either.
/**
 * Ends a request that brings nothing new for `ms`, or that is still going
 * after `totalMs`: its signal aborts the request, the stall handlers run, and
 * `check` or `reason` turn that into the stall's own error.
 */
export class StallWatch {
  private readonly controller = new AbortController();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private total: ReturnType<typeof setTimeout> | null = null;
  private ended: "silence" | "total" | null = null;
  private stallHandlers: (() => void)[] = [];

  constructor(
    private readonly ms: number,
    private readonly totalMs?: number,
  ) {
    if (totalMs !== undefined) this.total = setTimeout(() => this.end("total"), totalMs);
    this.alive();
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  /** Whether the request was ended for silence or for its total. */
  get stalled(): boolean {
    return this.ended !== null;
  }

  /** Something arrived: the wait starts over. */
  alive(): void {
    if (this.ended) return;
    this.pause();
    this.timer = setTimeout(() => this.end("silence"), this.ms);
  }

  /** The silence wait stops until the next `alive` (this side's own time); the total goes on. */
  pause(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  onStall(handler: () => void): void {
    this.stallHandlers.push(handler);
  }

  /** Throws when the stream stalled, also after a read that a cancel ended as done. */
  check(): void {
    if (this.ended) throw this.error();
  }

  reason(e: unknown): unknown {
    return this.ended ? this.error() : e;
  }

  /** The request is over: neither limit ends it any more. */
  stop(): void {
    this.pause();
    if (this.total !== null) clearTimeout(this.total);
    this.total = null;
  }

  private end(why: "silence" | "total"): void {
    if (this.ended) return;
    this.ended = why;
    this.stop();
    this.controller.abort();
    for (const handler of this.stallHandlers) handler();
  }

  private error(): Error {
    if (this.ended === "total") return new Error(`${Math.ceil((this.totalMs ?? 0) / 60_000)} 分钟内未完成`);
    return new Error(`${Math.ceil(this.ms / 1000)} 秒未收到新内容`);
  }
}
