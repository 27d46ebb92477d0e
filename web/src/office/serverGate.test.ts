import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { json, startOfficeServer, type TestOfficeServer } from "../testing/officeServer";
import { OfficeServer } from "./server";
import { readServerState, ServerGate } from "./serverGate";

const TAKEN = "端口 19000 已被其他程序占用";

describe("what the application says about its office server", () => {
  const cases: { name: string; reply: unknown; verdict: ReturnType<typeof readServerState> }[] = [
    { name: "serving", reply: { serving: true, error: null }, verdict: { kind: "open" } },
    { name: "not serving, with the reason", reply: { serving: false, error: TAKEN }, verdict: { kind: "closed", reason: TAKEN } },
    { name: "not serving yet", reply: { serving: false, error: null }, verdict: { kind: "wait" } },
    { name: "not serving, an empty reason", reply: { serving: false, error: "" }, verdict: { kind: "wait" } },
    { name: "no answer", reply: undefined, verdict: { kind: "wait" } },
    { name: "a text", reply: "serving", verdict: { kind: "wait" } },
    { name: "serving as a text", reply: { serving: "true" }, verdict: { kind: "wait" } },
  ];
  for (const c of cases) it(c.name, () => expect(readServerState(c.reply)).toEqual(c.verdict));
});

describe("the office view's requests pass the gate first", () => {
  let office: TestOfficeServer;
  beforeEach(async () => {
    office = await startOfficeServer();
    office.route("GET /status", json({ state: "war", detail: "出征" }));
    office.route("GET /api/persistence", json({ governance_dynamics: [], chat_history: [] }));
    office.route("POST /api/dynamics", json({}));
    office.route("POST /api/chat", json({}));
  });
  afterEach(() => office.close());

  // A gate whose answers the test gives one by one.
  const scripted = (answers: unknown[]) => {
    const closed: string[] = [];
    let asked = 0;
    const gate = new ServerGate({
      ask: async () => answers[Math.min(asked++, answers.length - 1)],
      onClosed: (reason) => closed.push(reason),
      retryMs: 1,
    });
    return { gate, closed, asked: () => asked };
  };

  it("send nothing to a port whose server is not the application's, and say why", async () => {
    const { gate, closed, asked } = scripted([{ serving: false, error: TAKEN }]);
    const server = new OfficeServer(office.origin, undefined, gate);
    const why = `办公室视图暂不可用：${TAKEN}`;
    await expect(server.fetchStatus()).rejects.toThrow(why);
    await expect(server.fetchPersistence()).rejects.toThrow(why);
    await expect(server.saveList("/api/dynamics", [])).rejects.toThrow(why);
    await expect(server.postChat("上朝", new AbortController().signal)).rejects.toThrow(why);
    expect(office.requests).toEqual([]);
    expect(closed).toEqual([TAKEN]);
    expect(asked()).toBe(1);
  });

  it("wait while the application's server starts, then talk to it", async () => {
    const { gate, closed, asked } = scripted([{ serving: false, error: null }, null, { serving: true, error: null }]);
    const server = new OfficeServer(office.origin, undefined, gate);
    await expect(server.fetchStatus()).resolves.toEqual({ state: "war", detail: "出征" });
    await expect(server.fetchPersistence()).resolves.toEqual({ governance_dynamics: [], chat_history: [] });
    expect(office.requests.map((r) => `${r.method} ${r.path}`)).toEqual(["GET /status", "GET /api/persistence"]);
    expect(asked()).toBe(3);
    expect(closed).toEqual([]);
  });

  it("give up when the page goes while the server still starts", async () => {
    const { gate } = scripted([{ serving: false, error: null }]);
    const server = new OfficeServer(office.origin, undefined, gate);
    const status = server.fetchStatus();
    gate.dispose();
    await expect(status).rejects.toThrow("the office page has gone");
    expect(office.requests).toEqual([]);
  });
});
