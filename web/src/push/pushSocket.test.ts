import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The cloud's address answers, the store and the log, as the socket sees them.
const cloud = vi.hoisted(() => ({ answers: [] as (() => Promise<unknown>)[], calls: 0 }));
vi.mock("../services/cloudClient", () => ({
  cloudClient: {
    getWsConfig: () => {
      cloud.calls++;
      const next = cloud.answers.shift();
      return next ? next() : Promise.resolve({ data: { data: config } });
    },
    updateWsId: () => Promise.resolve({}),
  },
}));
vi.mock("../services/pageStore", () => ({ pageStore: { get: () => Promise.resolve("u1") } }));
vi.mock("../services/log", () => ({ logInfo: () => Promise.resolve(), logPrefix: (t: string) => t }));

import { PushSocket } from "./pushSocket";

const config = { url: "ws://127.0.0.1:9/push", appKey: "k", deviceId: "d", timestamp: "1", sign: "s" };

class FakeSocket {
  static OPEN = 1;
  static made: FakeSocket[] = [];
  readyState = 0;
  binaryType = "";
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    // As a browser's socket: an address with a fragment is refused at once.
    if (url.includes("#")) throw new SyntaxError(`The URL contains a fragment: ${url}`);
    FakeSocket.made.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  /** The service opens the connection. */
  accept() {
    this.readyState = 1;
    this.onopen?.();
  }
  /** The connection ends from the other side. */
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code, reason: "" });
  }
}

const live = () => FakeSocket.made.filter((s) => !s.closed && s.readyState !== 3);
// Lets the awaited address and store calls run.
const turns = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("WebSocket", FakeSocket);
  FakeSocket.made = [];
  cloud.answers = [];
  cloud.calls = 0;
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the push socket", () => {
  it("two overlapping connects leave one socket, whichever address answers first", async () => {
    for (const order of [
      [0, 1],
      [1, 0],
    ]) {
      FakeSocket.made = [];
      const release: (() => void)[] = [];
      for (let i = 0; i < 2; i++)
        cloud.answers.push(() => new Promise((r) => release.push(() => r({ data: { data: config } }))));
      const socket = new PushSocket();
      const first = socket.connect();
      const second = socket.connect();
      await turns();
      for (const i of order) {
        release[i]();
        await turns();
      }
      live().forEach((s) => s.accept());
      await Promise.all([first, second]);
      expect(live()).toHaveLength(1);
      expect(socket.open).toBe(true);
      socket.disconnect();
    }
  });

  it("a connect while the last one still opens replaces it without leaving the first waiting", async () => {
    const socket = new PushSocket();
    const first = socket.connect();
    await turns();
    const second = socket.connect();
    await turns();
    expect(FakeSocket.made[0].closed).toBe(true);
    FakeSocket.made[1].accept();
    await expect(Promise.all([first, second])).resolves.toBeDefined();
    expect(live()).toHaveLength(1);
  });

  it("retries a dropped connection after 1 s, 2 s, 4 s …; an open resets the count", async () => {
    const socket = new PushSocket();
    const opened = socket.connect();
    await turns();
    FakeSocket.made[0].accept();
    await opened;
    const waits: number[] = [];
    for (let n = 0; n < 3; n++) {
      FakeSocket.made[FakeSocket.made.length - 1].drop();
      const before = FakeSocket.made.length;
      let waited = 0;
      while (FakeSocket.made.length === before && waited < 10_000) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000]);
    FakeSocket.made[FakeSocket.made.length - 1].accept();
    FakeSocket.made[FakeSocket.made.length - 1].drop();
    const before = FakeSocket.made.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.made.length).toBe(before + 1);
    socket.disconnect();
  });

  it("an address the socket refuses is retried like a failed address request", async () => {
    cloud.answers.push(() => Promise.resolve({ data: { data: { ...config, url: "wss://push.example/ws#x" } } }));
    const socket = new PushSocket();
    await expect(socket.connect()).rejects.toThrow(SyntaxError);
    expect(FakeSocket.made).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(cloud.calls).toBe(2);
    expect(FakeSocket.made).toHaveLength(1);
    FakeSocket.made[0].accept();
    expect(socket.open).toBe(true);
    socket.disconnect();
  });

  it("after disconnect nothing reconnects, also not a connect whose address was still coming", async () => {
    let release = () => {};
    cloud.answers.push(() => new Promise((r) => (release = () => r({ data: { data: config } }))));
    const socket = new PushSocket();
    const pending = socket.connect();
    await turns();
    socket.disconnect();
    release();
    await pending;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.made).toHaveLength(0);
    expect(socket.open).toBe(false);
  });
});
