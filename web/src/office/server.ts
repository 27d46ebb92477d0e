// The office view's only network peer: the office status server on the
// loopback address. Every request has a time limit, so a server that accepts
// and then hangs neither piles up polls nor holds the page's lists, and every
// request first passes the gate: none goes out unless the application's own
// server holds the port (serverGate.ts). The shell carries the requests, as it
// does the other pages' loopback calls: the web view's own fetch would hand
// them to whatever proxy the desktop names.
import { loopbackFetch } from "../services/loopbackFetch";

export const OFFICE_SERVER = "http://127.0.0.1:19000";

/** A status poll left unanswered this long is dropped (polls come every second). */
export const STATUS_TIMEOUT_MS = 3000;
/** The history load and the list saves. */
export const REQUEST_TIMEOUT_MS = 10_000;
/** The office server refuses a request body larger than this (bytes), whole. */
export const OFFICE_BODY_LIMIT = 2 * 1024 * 1024;
/** What a saved list may take as JSON (UTF-8 bytes): the server's limit with room to spare. */
export const SAVE_BODY_BUDGET = OFFICE_BODY_LIMIT - 128 * 1024;

export interface ServerLimits {
  statusMs: number;
  requestMs: number;
}

export type ListRoute = "/api/dynamics" | "/api/chat-history";

/**
 * Runs `request` with a signal that aborts after `ms`; a request cut off that
 * way fails with a message naming its route, whatever the engine reports.
 */
async function limited<T>(route: string, ms: number, request: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  let expired = false;
  const timer = setTimeout(() => {
    expired = true;
    controller.abort();
  }, ms);
  try {
    return await request(controller.signal);
  } catch (e) {
    throw expired ? new Error(`${route}: no answer within ${ms} ms`) : e;
  } finally {
    clearTimeout(timer);
  }
}

/** Resolves when the port may be talked to; rejects with the reason when it may not. */
export interface PortGate {
  whenOpen(): Promise<void>;
}

const ALWAYS_OPEN: PortGate = { whenOpen: () => Promise.resolve() };

export type OfficeFetch = (url: string, init: RequestInit) => Promise<Response>;

/**
 * Sends through `send` with the Origin header the web view would have set:
 * the office server admits only our own pages by it, and the shell sends no
 * header the page does not give. Without an origin (no page) none is added.
 */
export function withPageOrigin(send: OfficeFetch, origin: string | undefined): OfficeFetch {
  return (url, init) => {
    if (origin === undefined) return send(url, init);
    const headers = new Headers(init.headers);
    headers.set("Origin", origin);
    return send(url, { ...init, headers });
  };
}

const pageFetch: OfficeFetch = withPageOrigin(loopbackFetch, globalThis.location?.origin);

export class OfficeServer {
  constructor(
    readonly origin = OFFICE_SERVER,
    private readonly limits: ServerLimits = { statusMs: STATUS_TIMEOUT_MS, requestMs: REQUEST_TIMEOUT_MS },
    private readonly gate: PortGate = ALWAYS_OPEN,
    private readonly send: OfficeFetch = pageFetch,
  ) {}

  async fetchStatus(): Promise<unknown> {
    await this.gate.whenOpen();
    return limited("/status", this.limits.statusMs, async (signal) => {
      const response = await this.send(`${this.origin}/status`, { cache: "no-store", signal });
      if (!response.ok) throw new Error(`status ${response.status}`);
      return response.json();
    });
  }

  async fetchPersistence(): Promise<Record<string, unknown>> {
    await this.gate.whenOpen();
    return limited("/api/persistence", this.limits.requestMs, async (signal) => {
      const response = await this.send(`${this.origin}/api/persistence`, { cache: "no-store", signal });
      if (!response.ok) throw new Error(`status ${response.status}`);
      const value: unknown = await response.json();
      return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
    });
  }

  /** Posts a whole list; only the reply's status is read, a refusal is a failed save. */
  async saveList(route: ListRoute, list: unknown[]): Promise<void> {
    await this.gate.whenOpen();
    return limited(route, this.limits.requestMs, async (signal) => {
      const response = await this.send(`${this.origin}${route}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(list),
        signal,
      });
      if (!response.ok) throw new Error(`${route}: status ${response.status}`);
    });
  }

  /** The reply stream of an edict; its time limit is the caller's (see the chat). */
  async postChat(message: string, signal: AbortSignal): Promise<Response> {
    await this.gate.whenOpen();
    const response = await this.send(`${this.origin}/api/chat`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message }),
      signal,
    });
    if (!response.ok) throw new Error(`Zoduz 响应失败: ${response.status}`);
    return response;
  }
}
