// The connection to the maker's push service: address from the cloud,
// heartbeat carrying the ids, frame decoding, the connection id reported
// back, and retries with a doubling delay.
import { cloudClient } from "../services/cloudClient";
import { logInfo, logPrefix } from "../services/log";
import { pageStore } from "../services/pageStore";
import type { InboundFrame } from "./externalSession";
import { admittedPushUrl, pushAddress } from "./pushAddress";
import { reconnectDelay } from "./reconnect";

export const HEARTBEAT_MS = 30_000;

export type FrameHandler = (frame: InboundFrame) => void | Promise<void>;

/** A failure's text: an error's message, a cloud answer's errMessage. */
const reasonOf = (e: unknown): string =>
  e instanceof Error ? e.message : typeof (e as { errMessage?: unknown })?.errMessage === "string" ? (e as { errMessage: string }).errMessage : JSON.stringify(e);

const wsLog = (...parts: unknown[]) => void logInfo(`[Kestro WS] ${JSON.stringify(parts)}`);

export class PushSocket {
  private ws: WebSocket | null = null;
  // Each connect and disconnect takes the next number; a connect that finds
  // another number after a wait has been overtaken and stops, so two
  // overlapping connects never leave two sockets answering.
  private generation = 0;
  // Ends the wait of a connect whose socket is being dropped before it opened.
  private abandonOpening: (() => void) | null = null;
  private socketId = "server";
  private attempts = 0;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private closedByUs = false;
  private handlers = new Set<FrameHandler>();

  /** The id the service gave this connection ("server" before one). */
  get id(): string {
    return this.socketId;
  }

  get open(): boolean {
    return this.ws?.readyState === WebSocket.OPEN;
  }

  async connect(): Promise<void> {
    const generation = ++this.generation;
    this.closedByUs = false;
    this.stopTimers();
    this.drop();
    let address: string;
    try {
      const { data } = await cloudClient.getWsConfig();
      if (!data?.data) throw new Error("获取 WS 配置失败");
      const userId = await pageStore.get<string>("userId");
      address = pushAddress(data.data, typeof userId === "string" ? userId : "");
      if (!admittedPushUrl(address)) throw new Error("推送地址必须使用 wss://");
    } catch (e) {
      if (generation !== this.generation) return;
      // Keep trying: a cloud that is briefly away must not leave the
      // channels disconnected until the next login.
      this.failedAttempt(e);
    }
    if (generation !== this.generation) return;
    let ws: WebSocket;
    try {
      ws = new WebSocket(address);
    } catch (e) {
      // An address the socket refuses to open is a failed attempt like any other.
      this.failedAttempt(e);
    }
    await new Promise<void>((resolve, reject) => {
      ws.binaryType = "arraybuffer";
      this.ws = ws;
      let settled = false;
      this.abandonOpening = () => {
        settled = true;
        resolve();
      };
      ws.onopen = () => {
        settled = true;
        this.abandonOpening = null;
        wsLog("连接已打开");
        this.attempts = 0;
        this.stopTimers();
        this.heartbeat = setInterval(() => {
          if (this.open) this.send({ cmd: "ping", fromWsId: "client", toWsId: this.socketId, sendTime: String(Date.now()) });
        }, HEARTBEAT_MS);
        resolve();
      };
      ws.onmessage = (ev) => this.received(ev.data);
      ws.onerror = () => {
        wsLog("连接错误:");
        if (!settled) {
          settled = true;
          reject(new Error("连接错误"));
        }
      };
      ws.onclose = (ev) => {
        if (this.ws !== ws) return;
        wsLog("连接已关闭, 代码:", ev.code, "原因:", ev.reason);
        this.stopHeartbeat();
        this.ws = null;
        this.abandonOpening = null;
        if (!settled) {
          settled = true;
          reject(new Error(`连接已关闭: ${ev.code}`));
        }
        if (!this.closedByUs) this.scheduleRetry();
      };
    });
  }

  disconnect(): void {
    this.generation++;
    this.closedByUs = true;
    this.stopTimers();
    wsLog("主动断开连接");
    this.drop();
  }

  send(frame: unknown): boolean {
    if (!this.open || !this.ws) {
      wsLog("发送失败: 连接未打开");
      return false;
    }
    const text = typeof frame === "string" ? frame : JSON.stringify(frame);
    this.ws.send(text);
    void logInfo(`[Kestro WS] 发送消息: ${logPrefix(text)}`);
    return true;
  }

  subscribe(handler: FrameHandler): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }

  private received(raw: unknown): void {
    let text: string;
    if (typeof raw === "string") text = raw;
    else if (raw instanceof ArrayBuffer) text = new TextDecoder().decode(raw);
    else {
      wsLog("未知消息类型，忽略:", typeof raw);
      return;
    }
    let frame: InboundFrame;
    try {
      frame = JSON.parse(text) as InboundFrame;
    } catch {
      return;
    }
    if (typeof frame !== "object" || frame === null) return;
    void logInfo(`[Kestro WS] 收到消息: ${logPrefix(text)}`);
    const wsId = (frame.data as { ws_id?: unknown } | undefined)?.ws_id;
    if (frame.cmd === "connect" && typeof wsId === "string" && wsId) {
      this.socketId = wsId;
      void cloudClient.updateWsId({ body: { wsId } }).catch(() => undefined);
      return;
    }
    for (const handler of this.handlers) {
      setTimeout(() => {
        Promise.resolve()
          .then(() => handler(frame))
          .catch((e: unknown) => wsLog("订阅处理失败:", String(e)));
      }, 0);
    }
  }

  private failedAttempt(e: unknown): never {
    wsLog("连接失败:", reasonOf(e));
    this.scheduleRetry();
    throw e;
  }

  private scheduleRetry(): void {
    if (this.retry) return;
    const delay = reconnectDelay(this.attempts);
    wsLog(`${delay}ms 后尝试重连, 尝试次数: ${this.attempts + 1}`);
    this.retry = setTimeout(() => {
      this.retry = null;
      this.attempts += 1;
      this.connect().catch(() => undefined);
    }, delay);
  }

  private stopHeartbeat(): void {
    if (this.heartbeat) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }

  private stopTimers(): void {
    this.stopHeartbeat();
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
  }

  private drop(): void {
    const ws = this.ws;
    this.ws = null;
    const abandon = this.abandonOpening;
    this.abandonOpening = null;
    abandon?.();
    if (ws) {
      ws.onclose = null;
      ws.onmessage = null;
      ws.onerror = null;
      ws.onopen = null;
      ws.close();
    }
  }
}

export const pushSocket = new PushSocket();
