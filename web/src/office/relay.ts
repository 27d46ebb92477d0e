// Command calls of a frame without the shell's own interface: forwarded to
// the hosting home window, which runs them and posts the answers back. Only
// answers from that window, at our own origin, are taken.

export const RELAY_TIMEOUT_MS = 30_000;
export const RELAY_TIMEOUT_TEXT = "IPC 调用超时";

export interface RelayHost {
  /** The window that hosts this frame. */
  parent: MessageEventSource | null;
  /** Our own origin: the only one that answers are taken from and sent to. */
  origin: string;
  post(message: unknown, targetOrigin: string): void;
}

interface OpenCall {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
  timer: ReturnType<typeof setTimeout>;
}

export class OfficeRelay {
  private next = 1;
  private readonly open = new Map<number, OpenCall>();

  constructor(private readonly host: RelayHost) {}

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.open.delete(id);
        reject(new Error(RELAY_TIMEOUT_TEXT));
      }, RELAY_TIMEOUT_MS);
      this.open.set(id, { resolve, reject, timer });
      try {
        this.host.post({ _officeIpcCall: true, _id: id, cmd, args }, this.host.origin);
      } catch (e) {
        clearTimeout(timer);
        this.open.delete(id);
        reject(e);
      }
    });
  }

  /** The window's message listener; messages that are no answer of ours pass by. */
  onMessage(event: Pick<MessageEvent, "data" | "source" | "origin">): void {
    if (event.source !== this.host.parent || event.origin !== this.host.origin) return;
    const data = event.data as Record<string, unknown> | null;
    if (!data || typeof data !== "object" || !data._officeIpcReply) return;
    const id = data._id;
    if (typeof id !== "number") return;
    const call = this.open.get(id);
    if (!call) return;
    this.open.delete(id);
    clearTimeout(call.timer);
    if (data._error) call.reject(new Error(String(data._error)));
    else call.resolve(data._result);
  }

  get pending(): number {
    return this.open.size;
  }
}
