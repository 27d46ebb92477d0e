// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { dataLine, hang, json, startOfficeServer, stream, textPiece, type TestOfficeServer } from "../testing/officeServer";
import { CUT_NOTE, EdictChat, type ChatParts } from "./chat";
import { DynamicsList } from "./dynamics";
import { createReplyRenderer, type Sanitiser } from "./markdown";
import { OfficeServer } from "./server";

let office: TestOfficeServer;
beforeEach(async () => {
  office = await startOfficeServer();
  office.route("POST /api/chat-history", json({ ok: true }));
  office.route("POST /api/dynamics", json({ ok: true }));
});
afterEach(() => office.close());

const markdown = createReplyRenderer(Marked, DOMPurify as unknown as Sanitiser);

function page(overrides: Partial<ChatParts> = {}) {
  document.body.innerHTML = `<div id="panel" hidden></div><textarea id="input"></textarea><button id="button"></button><div id="list"></div>`;
  const server = new OfficeServer(office.origin);
  const dynamics = new DynamicsList(document.getElementById("list")!, server, () => false);
  const parts: ChatParts = {
    input: document.getElementById("input") as HTMLTextAreaElement,
    button: document.getElementById("button") as HTMLButtonElement,
    panel: document.getElementById("panel")!,
    dynamics,
    server,
    render: markdown,
    canSave: () => true,
    ...overrides,
  };
  return { chat: new EdictChat(parts), parts, dynamics };
}

async function ask(chat: EdictChat, parts: ChatParts, question: string) {
  parts.input.value = question;
  await chat.send();
  const turns = parts.panel.querySelectorAll(".turn");
  const turn = turns[turns.length - 1];
  return {
    reply: turn.querySelector(".reply")!.textContent!.trim(),
    failure: turn.querySelector(".failure")?.textContent ?? null,
    cursor: turn.querySelector(".cursor") !== null,
    usable: !parts.input.disabled && !parts.button.disabled,
  };
}

describe("an edict's reply", () => {
  it("is delivered, logged and saved even when the renderer fails on it", async () => {
    const deep = ">".repeat(10_000);
    const overflow = () => {
      throw new RangeError("Maximum call stack size exceeded");
    };
    const cases: { name: string; render: (text: string) => string }[] = [
      { name: "the page's renderer", render: markdown },
      { name: "a renderer that throws", render: overflow },
    ];
    for (const c of cases) {
      office.requests.length = 0;
      // Slow enough for the throttled draws to run while the reply streams.
      office.route("POST /api/chat", (_req, res) => {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(dataLine({ object: "message", id: "m", type: "message" }) + textPiece(deep.slice(0, 5_000)));
        setTimeout(() => res.end(textPiece(deep.slice(5_000))), 150);
      });
      const { chat, parts, dynamics } = page({ render: c.render });
      const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
      const warnings = vi.spyOn(console, "warn").mockImplementation(() => undefined);
      try {
        expect(await ask(chat, parts, "奏"), c.name).toEqual({ reply: deep, failure: null, cursor: false, usable: true });
        expect(errors, c.name).not.toHaveBeenCalled();
      } finally {
        errors.mockRestore();
        warnings.mockRestore();
      }
      expect(dynamics.entries.map((e) => e.who), c.name).toEqual(["皇帝", "🎩"]);
      expect(chat.records.map((r) => r.answer), c.name).toEqual([deep]);
      await vi.waitFor(() => expect(office.posted("/api/chat-history"), c.name).toEqual([[expect.objectContaining({ question: "奏", answer: deep })]]));
    }
  });

  it("ends as a failure when its stream stalls, and the box is usable again", async () => {
    const cases: { name: string; handler: Parameters<TestOfficeServer["route"]>[1]; shown: string }[] = [
      { name: "no answer at all", handler: hang, shown: "" },
      { name: "a stream that stops", handler: stream([dataLine({ object: "message", id: "m", type: "message" }), textPiece("兵部")], "stall"), shown: "兵部" },
    ];
    for (const c of cases) {
      office.route("POST /api/chat", c.handler);
      const { chat, parts, dynamics } = page({ stallMs: 300 });
      const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
      try {
        expect(await ask(chat, parts, "出兵"), c.name).toEqual({
          reply: c.shown,
          failure: "回复失败: 1 秒未收到新内容",
          cursor: false,
          usable: true,
        });
        expect(errors, c.name).toHaveBeenCalledWith("[Office] 流式请求失败:", expect.any(Error));
      } finally {
        errors.mockRestore();
      }
      expect(dynamics.entries.at(-1), c.name).toMatchObject({ who: "系统", what: "圣旨回复失败：1 秒未收到新内容" });
      expect(chat.records, c.name).toEqual([]);
    }
  });

  it("that never ends stops at its cap: shown and saved as cut, the stream left unread", async () => {
    let closed = false;
    office.route("POST /api/chat", (_req, res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.on("close", () => (closed = true));
      const more = () => {
        if (closed) return;
        res.write(textPiece("奏".repeat(100)));
        setTimeout(more, 5);
      };
      more();
    });
    const { chat, parts, dynamics } = page({ replyUnits: 250 });
    const turn = await ask(chat, parts, "奏来");
    const answer = "奏".repeat(250) + "…";
    expect(turn).toEqual({ reply: answer, failure: null, cursor: false, usable: true });
    expect(parts.panel.querySelector(".turn .cut-note")?.textContent).toBe(CUT_NOTE);
    await vi.waitFor(() => expect(closed).toBe(true));
    expect(dynamics.entries.at(-1)).toMatchObject({ who: "🎩", what: "奏".repeat(50) + "…" });
    await vi.waitFor(() => expect(office.posted("/api/chat-history")).toEqual([[expect.objectContaining({ question: "奏来", answer })]]));
  });

  it("keeps its record but posts nothing while saving is not allowed", async () => {
    office.route("POST /api/chat", stream([textPiece("遵旨")]));
    const { chat, parts } = page({ canSave: () => false });
    expect((await ask(chat, parts, "退朝")).reply).toBe("遵旨");
    expect(chat.records.map((r) => r.answer)).toEqual(["遵旨"]);
    await new Promise((r) => setTimeout(r, 100));
    expect(office.posted("/api/chat-history")).toEqual([]);
  });
});

describe("stored chat records", () => {
  it("are all shown at load, also past one the renderer fails on", () => {
    const render = (text: string) => {
      if (text.startsWith(">")) throw new RangeError("Maximum call stack size exceeded");
      return markdown(text);
    };
    const { chat, parts } = page({ render });
    const warnings = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    try {
      chat.adopt([
        { question: "一", answer: "**准**", time: 1 },
        { question: "二", answer: ">".repeat(10_000), time: 2 },
        { question: "三", answer: "_遵旨_", time: 3 },
      ]);
    } finally {
      warnings.mockRestore();
    }
    const turns = [...parts.panel.querySelectorAll(".turn")];
    expect(turns.map((t) => t.querySelector(".question")!.textContent)).toEqual(["📜 圣旨：一", "📜 圣旨：二", "📜 圣旨：三"]);
    expect(turns[1].querySelector(".reply")!.textContent).toBe(">".repeat(10_000));
    expect(turns[2].querySelector(".reply em")?.textContent).toBe("遵旨");
    expect(parts.panel.hidden).toBe(false);
  });
});
