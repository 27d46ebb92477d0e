// The relay's waiting line: one message is answered at a time, in arrival
// order, and at most QUEUE_LIMIT wait behind it; more are dropped. The one
// being answered stays at the head until it is done, so a burst that comes
// before the first answer has started is held to the same limit.
export const QUEUE_LIMIT = 10;

export type Offered = "accepted" | "queued" | "dropped";

export class RelayQueue<T> {
  private pending: T[] = [];
  private draining = false;

  constructor(
    private readonly handle: (item: T) => Promise<void>,
    private readonly limit = QUEUE_LIMIT,
    private readonly later: (run: () => void) => void = (run) => void setTimeout(run, 0),
  ) {}

  /** Messages answered or waiting now. */
  get size(): number {
    return this.pending.length;
  }

  offer(item: T): Offered {
    if (this.pending.length > this.limit) return "dropped";
    const outcome: Offered = this.pending.length === 0 ? "accepted" : "queued";
    this.pending.push(item);
    this.later(() => void this.drain());
    return outcome;
  }

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      while (this.pending.length) {
        try {
          await this.handle(this.pending[0]);
        } catch {
          // The handler reports its own failures; the next message still goes.
        } finally {
          this.pending.shift();
        }
      }
    } finally {
      this.draining = false;
    }
  }
}
