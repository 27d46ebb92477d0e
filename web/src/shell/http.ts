import { invokePlugin } from "./core";
import { bodyOnWire, toBytes, type WireBytes } from "./bytes";

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

export interface ShellFetchInit extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
}

// Statuses whose responses carry no body (a Response refuses one for them).
const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

function headerPairs(init: HeadersInit | undefined, request: Request): [string, string][] {
  const fromInit = new Headers(init);
  const pairs: [string, string][] = [];
  fromInit.forEach((value, name) => pairs.push([name, value]));
  request.headers.forEach((value, name) => {
    if (!fromInit.has(name)) pairs.push([name, value]);
  });
  return pairs;
}

/**
 * One answer of "fetch_read_body": its last byte is a flag; 1 ends the body
 * (nothing else of that answer is used), any other value means the bytes
 * before it are the next piece. An empty answer also ends the body.
 */
export function splitBodyChunk(chunk: Uint8Array): { done: true } | { done: false; piece: Uint8Array } {
  if (chunk.length === 0 || chunk[chunk.length - 1] === 1) return { done: true };
  return { done: false, piece: chunk.subarray(0, chunk.length - 1) };
}

/** The shell refused the call before anything was sent (scope, permission, bad arguments). */
export class ShellFetchRefusedError extends Error {
  constructor(readonly reason: unknown) {
    super(typeof reason === "string" ? reason : String(reason));
    this.name = "ShellFetchRefusedError";
  }
}

function bodyStream(rid: number, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      const next = splitBodyChunk(toBytes(await invokePlugin<WireBytes>("http", "fetch_read_body", { rid })));
      if (next.done) {
        controller.close();
        return;
      }
      controller.enqueue(next.piece);
    },
    async cancel() {
      await invokePlugin("http", "fetch_cancel_body", { rid });
    },
    start() {
      signal?.addEventListener("abort", () => void invokePlugin("http", "fetch_cancel_body", { rid }));
    },
  });
}

/** A fetch carried out by the shell's HTTP facility instead of the web view. */
export async function shellFetch(input: string | URL | Request, init: ShellFetchInit = {}): Promise<Response> {
  const request = new Request(input, init);
  const signal = init.signal ?? request.signal;
  if (signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");

  const body = new Uint8Array(await request.arrayBuffer());
  let rid: number;
  try {
    rid = await invokePlugin<number>("http", "fetch", {
    clientConfig: {
      method: request.method,
      url: request.url,
      headers: headerPairs(init.headers, request),
      data: bodyOnWire(body),
      maxRedirections: init.maxRedirections,
      connectTimeout: init.connectTimeout,
      proxy: undefined,
      danger: undefined,
    },
  });
  } catch (reason) {
    throw new ShellFetchRefusedError(reason);
  }

  const abort = () => void invokePlugin("http", "fetch_cancel", { rid });
  signal?.addEventListener("abort", abort);
  // An abort while the request was being set up found no request to cancel.
  if (signal?.aborted) abort();
  let answer: FetchSendAnswer;
  try {
    answer = await invokePlugin<FetchSendAnswer>("http", "fetch_send", { rid });
  } finally {
    signal?.removeEventListener("abort", abort);
  }

  const response = new Response(NULL_BODY_STATUS.has(answer.status) ? null : bodyStream(answer.rid, signal), {
    status: answer.status,
    statusText: answer.statusText,
    headers: answer.headers,
  });
  Object.defineProperty(response, "url", { value: answer.url });
  return response;
}
