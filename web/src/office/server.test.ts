import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { hang, json, startOfficeServer, type TestOfficeServer } from "../testing/officeServer";
import { OfficeServer } from "./server";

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
