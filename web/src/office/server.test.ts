import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { hang, json, startOfficeServer, type TestOfficeServer } from "../testing/officeServer";
import { makeLoopbackFetch } from "../services/loopbackFetch";
import { OfficeServer, withPageOrigin } from "./server";

let office: TestOfficeServer;
beforeEach(async () => {
  office = await startOfficeServer();
});
afterEach(() => office.close());

describe("the office server's requests", () => {
  it("give up on a server that accepts and never answers", async () => {
    for (const route of ["GET /status", "GET /api/persistence", "POST /api/dynamics"]) office.route(route, hang);
    const server = new OfficeServer(office.origin, { statusMs: 150, requestMs: 250 });
    await expect(server.fetchStatus()).rejects.toThrow("/status: no answer within 150 ms");
    await expect(server.fetchPersistence()).rejects.toThrow("/api/persistence: no answer within 250 ms");
    await expect(server.saveList("/api/dynamics", [])).rejects.toThrow("/api/dynamics: no answer within 250 ms");
  });

  it("answer as before within their limits", async () => {
    office.route("GET /status", json({ state: "war", detail: "出征" }));
    office.route("GET /api/persistence", json({ governance_dynamics: [], chat_history: [] }));
    const server = new OfficeServer(office.origin);
    await expect(server.fetchStatus()).resolves.toEqual({ state: "war", detail: "出征" });
    await expect(server.fetchPersistence()).resolves.toEqual({ governance_dynamics: [], chat_history: [] });
  });

  it("report a save the server refuses as a failed one", async () => {
    office.route("POST /api/chat-history", json("Payload Too Large", 413));
    await expect(new OfficeServer(office.origin).saveList("/api/chat-history", [])).rejects.toThrow("/api/chat-history: status 413");
  });
});

describe("the office server's requests through the shell", () => {
  // The shell sends the headers the page gives and no others, as node's fetch does.
  const viaShell = (used: string[]) =>
    withPageOrigin(
      makeLoopbackFetch({
        webFetch: () => Promise.reject(new Error("the web view's fetch was used")),
        shellFetch: (input, init) => {
          used.push(new URL(input instanceof Request ? input.url : input).pathname);
          return fetch(input, init);
        },
      }),
      "kestro://localhost",
    );

  it("name the page's origin on every call, the office server admitting only that", async () => {
    office.route("GET /status", json({ state: "idle" }));
    office.route("GET /api/persistence", json({}));
    office.route("POST /api/dynamics", json({ ok: true }));
    office.route("POST /api/chat", json({ ok: true }));
    const used: string[] = [];
    const server = new OfficeServer(office.origin, undefined, undefined, viaShell(used));
    await server.fetchStatus();
    await server.fetchPersistence();
    await server.saveList("/api/dynamics", []);
    await (await server.postChat("奏", new AbortController().signal)).text();
    expect(used).toEqual(["/status", "/api/persistence", "/api/dynamics", "/api/chat"]);
    expect(office.requests.map((r) => `${r.method} ${r.path} ${r.origin}`)).toEqual([
      "GET /status kestro://localhost",
      "GET /api/persistence kestro://localhost",
      "POST /api/dynamics kestro://localhost",
      "POST /api/chat kestro://localhost",
    ]);
  });

  it("keep their time limits", async () => {
    office.route("GET /status", hang);
    const server = new OfficeServer(office.origin, { statusMs: 150, requestMs: 250 }, undefined, viaShell([]));
    await expect(server.fetchStatus()).rejects.toThrow("/status: no answer within 150 ms");
  });
});
