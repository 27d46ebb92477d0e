// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { hang, json, startOfficeServer, stream, textPiece, type OfficeHandler, type TestOfficeServer } from "../testing/officeServer";
import { EdictChat } from "./chat";
import { DynamicsList } from "./dynamics";
import { StoredHistory } from "./history";
import { SAVE_BODY_BUDGET } from "./server";
import { OfficeServer } from "./server";

let office: TestOfficeServer;
let errors: ReturnType<typeof vi.spyOn>;
beforeEach(async () => {
  office = await startOfficeServer();
  office.route("POST /api/chat-history", json({ ok: true }));
  office.route("POST /api/dynamics", json({ ok: true }));
  office.route("POST /api/chat", stream([textPiece("遵旨")]));
  errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(async () => {
  errors.mockRestore();
  await office.close();
});

const stored = {
  governance_dynamics: [
    { date: "2024-01-01", time: "08:00:00", who: "吏部", what: "旧一" },
    { date: "2024-01-01", time: "08:00:01", who: "户部", what: "旧二" },
  ],
  chat_history: [{ question: "旧问", answer: "旧答", time: 1 }],
};

/** The page's lists and their load against the test server; answers are taken in turn. */
function page(answers: OfficeHandler[], requestMs = 10_000) {
  document.body.innerHTML = `<div id="panel"></div><textarea id="input"></textarea><button id="button"></button><div id="list"></div>`;
  office.route("GET /api/persistence", (req, res) => (answers.shift() ?? json(stored))(req, res));
  const server = new OfficeServer(office.origin, { statusMs: 3000, requestMs });
  const history: StoredHistory = new StoredHistory(server, (lists) => {
    dynamics.adopt(lists.governance_dynamics);
    chat.adopt(lists.chat_history);
  });
  const canSave = () => history.loaded;
  const dynamics = new DynamicsList(document.getElementById("list")!, server, canSave);
  const input = document.getElementById("input") as HTMLTextAreaElement;
  const panel = document.getElementById("panel")!;
  const chat = new EdictChat({ input, button: document.getElementById("button") as HTMLButtonElement, panel, dynamics, server, render: async (markdown) => ({ plain: markdown }), canSave });
  const ask = async (question: string) => {
    input.value = question;
    await chat.send();
  };
  return { history, dynamics, chat, ask, panel };
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));
const whats = (list: unknown) => (list as { what: string }[]).map((e) => e.what);

describe("the stored lists", () => {
  it("are never replaced after a failed load; the next load keeps them and adds this load's entries", async () => {
    const { history, dynamics, chat, ask, panel } = page([json({ detail: "boom" }, 500)]);
    await history.load();
    expect(history.loaded).toBe(false);
    expect(errors).toHaveBeenCalledWith("[Office] 加载历史记录失败:", expect.any(Error));

    dynamics.add("兵部", "新一");
    await ask("新问");
    await pause(700);
    expect(office.posted("/api/dynamics")).toEqual([]);
    expect(office.posted("/api/chat-history")).toEqual([]);

    await history.load();
    expect(history.loaded).toBe(true);
    const entries = ["旧一", "旧二", "新一", "下旨：新问", "遵旨"];
    expect(whats(dynamics.entries)).toEqual(entries);
    expect(chat.records.map((r) => r.question)).toEqual(["旧问", "新问"]);
    await vi.waitFor(() =>
      expect(office.posted("/api/chat-history").map((list) => (list as { question: string }[]).map((r) => r.question))).toEqual([
        ["旧问", "新问"],
      ]),
    );
    await vi.waitFor(() => expect(office.posted("/api/dynamics").map(whats)).toEqual([entries]));
    // The stored turn comes before the one of this load, which stays as it was.
    expect([...panel.querySelectorAll(".question")].map((q) => q.textContent)).toEqual(["📜 圣旨：旧问", "📜 圣旨：新问"]);
    // Loaded once: later calls ask nothing.
    await history.load();
    expect(office.requests.filter((r) => r.path === "/api/persistence")).toHaveLength(2);
  });

  it("are not saved over while their load is on its way", async () => {
    const slow: OfficeHandler = (req, res) => setTimeout(() => json(stored)(req, res), 800);
    const { history, dynamics } = page([slow]);
    const loading = history.load();
    dynamics.add("兵部", "新一");
    await pause(600);
    expect(office.posted("/api/dynamics")).toEqual([]);
    await loading;
    await vi.waitFor(() => expect(office.posted("/api/dynamics").map(whats)).toEqual([["旧一", "旧二", "新一"]]));
  });

  it("are drawn whole when they hold entries that are no records (the server keeps any JSON value)", async () => {
    const odd = {
      governance_dynamics: [null, "字", 7, { time: "08:00:00", who: "吏部", what: "旧一" }],
      chat_history: [null, { question: "旧问", answer: "旧答", time: 1 }],
    };
    const { history, panel } = page([json(odd)]);
    await history.load();
    expect(history.loaded).toBe(true);
    const rows = [...document.querySelectorAll("#list .dynamics-row")].map((r) => r.textContent);
    expect(rows).toEqual(["[]", "[]", "[]", "08:00:00[吏部]旧一"]);
    // The chat list is adopted after the activity list: it is shown too.
    expect([...panel.querySelectorAll(".question")].map((q) => q.textContent)).toEqual(["📜 圣旨：", "📜 圣旨：旧问"]);
  });

  it("are loaded again after a load that got no answer in time", async () => {
    const { history, dynamics } = page([hang, json({ governance_dynamics: [], chat_history: [] })], 200);
    await history.load();
    expect(history.loaded).toBe(false);
    expect(String(errors.mock.calls[0]?.[1])).toContain("/api/persistence: no answer within 200 ms");
    dynamics.add("兵部", "新一");
    await history.load();
    // Empty stored lists leave the page's own, which are saved now.
    expect(whats(dynamics.entries)).toEqual(["新一"]);
    await vi.waitFor(() => expect(office.posted("/api/dynamics").map(whats)).toEqual([["新一"]]));
  });
});

describe("a saved list", () => {
  it("stays within the office server's body limit, its newest entries kept", async () => {
    const { history, dynamics, chat, ask } = page([json({ governance_dynamics: [], chat_history: [] })]);
    await history.load();
    // Long status details: together far over the limit, the last one alone too.
    for (let i = 0; i < 60; i += 1) dynamics.add("兵部", `${i}:${"详".repeat(20_000)}`);
    dynamics.add("兵部", "长".repeat(1_000_000));
    await vi.waitFor(() => expect(office.posted("/api/dynamics")).toHaveLength(1));
    const [entries] = office.posted("/api/dynamics") as { what: string }[][];
    expect(entries).toHaveLength(1);
    expect(entries[0].what).toMatch(/^长+…$/);
    office.route("POST /api/chat", stream([textPiece("答".repeat(200_000))]));
    for (let i = 0; i < 5; i += 1) await ask(`问${i}`);
    await vi.waitFor(() => expect(office.posted("/api/chat-history")).toHaveLength(5));
    await vi.waitFor(() => expect((office.posted("/api/dynamics").at(-1) as { what: string }[]).at(-1)?.what).toBe("答".repeat(50) + "…"));
    const bodies = office.requests.filter((r) => r.method === "POST" && r.path !== "/api/chat");
    for (const body of bodies) expect(Buffer.byteLength(body.body), body.path).toBeLessThanOrEqual(SAVE_BODY_BUDGET);
    const records = office.posted("/api/chat-history").at(-1) as { question: string }[];
    expect(records.map((r) => r.question)).toEqual(["问2", "问3", "问4"]);
    expect(chat.records.map((r) => r.question)).toEqual(["问2", "问3", "问4"]);
    // Megabytes of records go through the fake server: a hang guard, not a figure.
  }, 60_000);
});
