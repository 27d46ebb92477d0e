// A time limit on a stream that counts from the last thing it brought, so a
// long answer that keeps coming is never cut while a silent one ends.
/**
 * Ends a request that brings nothing new for `ms`: its signal aborts the
 * request, and `check` or `reason` turn that into the stall's own error.
 */
export class StallWatch {
  private readonly controller = new AbortController();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stalled = false;
  private stallHandlers: (() => void)[] = [];

  constructor(private readonly ms: number) {
    this.alive();
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  /** Something arrived: the wait starts over. */
  alive(): void {
    if (this.stalled) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.stalled = true;
      this.timer = null;
      this.controller.abort();
      for (const handler of this.stallHandlers) handler();
    }, this.ms);
  }

  onStall(handler: () => void): void {
    this.stallHandlers.push(handler);
  }

  /** Throws when the stream stalled, also after a read that a cancel ended as done. */
  check(): void {
    if (this.stalled) throw this.error();
  }

  reason(e: unknown): unknown {
    return this.stalled ? this.error() : e;
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private error(): Error {
    return new Error(`${Math.ceil(this.ms / 1000)} 秒未收到新内容`);
  }
}
