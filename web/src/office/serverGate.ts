// Whether the office server on the loopback port is ours. The application
// binds the port at start; when it cannot (another program holds it), what
// answers there is someone else's server, which must hear none of the
// view's chats and lists. So the view asks the application first and talks
// to the port only once the application says that its own server serves it.

/** A still-starting server is asked about again after this long (the application, not the port). */
export const GATE_RETRY_MS = 500;
export const UNAVAILABLE_TITLE = "办公室视图暂不可用";

export type ServerVerdict = { kind: "open" } | { kind: "wait" } | { kind: "closed"; reason: string };

/**
 * What the application's answer about its office server
 * ({"serving": bool, "error": text or null}) means for the view.
 */
export function readServerState(reply: unknown): ServerVerdict {
  if (reply === null || typeof reply !== "object") return { kind: "wait" };
  const { serving, error } = reply as { serving?: unknown; error?: unknown };
  if (serving === true) return { kind: "open" };
  if (serving === false && typeof error === "string" && error !== "") return { kind: "closed", reason: error };
  return { kind: "wait" };
}

/** The line the view shows when the port is not ours to talk to. */
export function unavailableText(reason: string): string {
  return `${UNAVAILABLE_TITLE}：${reason}`;
}

export interface GateParts {
  /** Asks the application about its office server. */
  ask(): Promise<unknown>;
  /** Told once when the application's server does not serve, with the reason. */
  onClosed(reason: string): void;
  retryMs?: number;
}

export class ServerGate {
  private verdict: Promise<void> | null = null;
  private disposed = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private wake: (() => void) | null = null;

  constructor(private readonly parts: GateParts) {}

  /**
   * Resolves once the application's own server serves the port; rejects with
   * the reason when it cannot. Asked once: the answer holds for the page's
   * life, since nothing restarts the server.
   */
  whenOpen(): Promise<void> {
    if (!this.verdict) {
      this.verdict = this.decide();
      this.verdict.catch(() => undefined);
    }
    return this.verdict;
  }

  /** The page goes: no more asking, and every waiting request gives up. */
  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.wake?.();
  }

  private async decide(): Promise<void> {
    for (;;) {
      if (this.disposed) throw new Error("the office page has gone");
      const reply = await this.parts.ask().catch(() => undefined);
      const verdict = readServerState(reply);
      if (verdict.kind === "open") return;
      if (verdict.kind === "closed") {
        this.parts.onClosed(verdict.reason);
        throw new Error(unavailableText(verdict.reason));
      }
      await new Promise<void>((resolve) => {
        this.wake = resolve;
        this.timer = setTimeout(resolve, this.parts.retryMs ?? GATE_RETRY_MS);
      });
    }
  }
}
