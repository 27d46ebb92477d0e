// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { InThreadWorker } from "../testing/inThreadWorker";
import { dataLine, hang, json, startOfficeServer, stream, textPiece, type TestOfficeServer } from "../testing/officeServer";
import { CUT_NOTE, EdictChat, type ChatParts } from "./chat";
import { DynamicsList } from "./dynamics";
import { createMarkdownToHtml, createReplySanitiser, type Sanitiser } from "./markdown";
import { createReplyDrawer, replyJobs } from "./replies";
import { OfficeServer } from "./server";

let office: TestOfficeServer;
beforeEach(async () => {
  office = await startOfficeServer();
  office.route("POST /api/chat-history", json({ ok: true }));
  office.route("POST /api/dynamics", json({ ok: true }));
});
afterEach(() => office.close());

const sanitise = createReplySanitiser(DOMPurify as unknown as Sanitiser);
type MarkedClass = Parameters<typeof createMarkdownToHtml>[0];

/** The page's drawing of replies, its worker in this thread. */
function drawer(MarkedImpl: MarkedClass = Marked, deadlineMs = 300) {
  return createReplyDrawer(replyJobs({ create: () => new InThreadWorker(createMarkdownToHtml(MarkedImpl)), deadlineMs }), sanitise);
}
const markdown = drawer();

/** A renderer that fails on every reply. */
class Overflowing extends Marked {
  constructor(...args: ConstructorParameters<typeof Marked>) {
    super(...args);
    this.parse = () => {
      throw new RangeError("Maximum call stack size exceeded");
    };
  }
}

/** A renderer whose answer on a reply with "慢" in it takes `ms`, as one stuck on its input; the page's thread stays free. */
function slowOn(ms: number, deadlineMs: number) {
  const worker = () => new InThreadWorker(createMarkdownToHtml(Marked), { heldFor: (text: string) => (text.includes("慢") ? ms : 0) });
  return createReplyDrawer(replyJobs({ create: worker, deadlineMs }), sanitise);
}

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
    const cases: { name: string; render: ChatParts["render"] }[] = [
      { name: "the page's renderer", render: markdown },
      { name: "a renderer that throws", render: drawer(Overflowing) },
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

describe("a reply the renderer is slow on", () => {
  it("is shown as text past the deadline; the renderer is started again and draws the next reply", async () => {
    InThreadWorker.made = [];
    office.route("POST /api/chat", (req, res) => stream([textPiece(req.body.includes("慢") ? "**慢**奏" : "**准奏**")])(req, res));
    const { chat, parts } = page({ render: slowOn(400, 100) });
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      expect(await ask(chat, parts, "慢")).toEqual({ reply: "**慢**奏", failure: null, cursor: false, usable: true });
      const turns = parts.panel.querySelectorAll(".turn .reply");
      expect([turns[0].querySelector(".plain-reply") !== null, turns[0].querySelector("strong")]).toEqual([true, null]);
      expect(errors).toHaveBeenCalledWith("[Office] 回复渲染超时，以纯文本显示:", expect.any(String));

      expect((await ask(chat, parts, "快")).reply).toBe("准奏");
      expect(parts.panel.querySelectorAll(".turn .reply")[1].querySelector("strong")?.textContent).toBe("准奏");
      expect(InThreadWorker.made.map((w) => w.terminated)).toEqual([true, false]);
      // What is saved is the reply as it came.
      expect(chat.records.map((r) => r.answer)).toEqual(["**慢**奏", "**准奏**"]);
      await vi.waitFor(() => expect(office.posted("/api/chat-history")).toHaveLength(2));
    } finally {
      errors.mockRestore();
    }
  });
});

describe("stored chat records", () => {
  const records = [
    { question: "一", answer: "**准**", time: 1 },
    { question: "二", answer: ">".repeat(10_000), time: 2 },
    { question: "三", answer: "_遵旨_", time: 3 },
    { question: "四", answer: "**坏**", time: 4 },
  ];
  // Records come into view when the test says so.
  function watched() {
    const waiting = new Map<Element, () => void>();
    const whenShown = (element: Element, shown: () => void) => {
      waiting.set(element, shown);
      return () => waiting.delete(element);
    };
    const show = (element: Element) => waiting.get(element)?.();
    return { waiting, whenShown, show };
  }

  it("are shown as text at load and drawn only once they come into view, each once", async () => {
    InThreadWorker.made = [];
    const view = watched();
    const rendered: string[] = [];
    const render: ChatParts["render"] = (text, signal) => {
      rendered.push(text);
      return markdown(text, signal);
    };
    const { chat, parts } = page({ render, whenShown: view.whenShown });
    chat.adopt(records);
    const turns = [...parts.panel.querySelectorAll(".turn")];
    expect(turns.map((t) => t.querySelector(".question")!.textContent)).toEqual(["📜 圣旨：一", "📜 圣旨：二", "📜 圣旨：三", "📜 圣旨：四"]);
    // Nothing rendered, no worker even started; every reply readable.
    expect([rendered, InThreadWorker.made.length, view.waiting.size]).toEqual([[], 0, 4]);
    const replies = turns.map((t) => t.querySelector(".reply")!);
    expect(replies.map((r) => r.querySelector(".plain-reply")?.textContent)).toEqual(records.map((r) => r.answer));
    expect(parts.panel.hidden).toBe(false);

    view.show(replies[2]);
    view.show(replies[2]);
    await vi.waitFor(() => expect(replies[2].querySelector("em")?.textContent).toBe("遵旨"));
    expect([rendered, replies[0].querySelector("strong")]).toEqual([["_遵旨_"], null]);
    view.show(replies[1]);
    view.show(replies[0]);
    await vi.waitFor(() => expect(replies[0].querySelector("strong")?.textContent).toBe("准"));
    expect(replies[1].textContent).toBe(">".repeat(10_000));
    expect(rendered).toEqual(["_遵旨_", ">".repeat(10_000), "**准**"]);
    expect([...view.waiting.keys()]).toEqual([replies[3]]);
    // What is kept is what was stored.
    expect(chat.records).toEqual(records);
  });

  it("in view at load are drawn without waiting for the page's observer to report; the others once it does", async () => {
    // An observer that reports only when the test says so, as one of a page
    // that puts its rendering off while it loads.
    const observers: { callback: IntersectionObserverCallback; targets: Element[] }[] = [];
    class HeldObserver {
      targets: Element[] = [];
      constructor(callback: IntersectionObserverCallback) {
        observers.push({ callback, targets: this.targets });
      }
      observe(target: Element) {
        this.targets.push(target);
      }
      disconnect() {
        this.targets.length = 0;
      }
    }
    vi.stubGlobal("IntersectionObserver", HeldObserver);
    const box = (top: number, height: number, width = 500) => ({ top, bottom: top + height, height, width, left: 0, right: width, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
    try {
      const cases: { name: string; panel: DOMRect; tops: number[]; drawn: boolean[] }[] = [
        // The panel's view is 0 to 300; "near" is within 200 of it.
        { name: "far above, just above, in view, just below, far below", panel: box(0, 300), tops: [-1000, -250, 100, 450, 900], drawn: [false, true, true, true, false] },
        { name: "a panel not laid out", panel: box(0, 0, 0), tops: [0, 0, 0, 0, 0], drawn: [false, false, false, false, false] },
      ];
      for (const c of cases) {
        observers.length = 0;
        const { chat, parts } = page();
        vi.spyOn(parts.panel, "getBoundingClientRect").mockReturnValue(c.panel);
        const originalAppend = parts.panel.append.bind(parts.panel);
        let turn = 0;
        vi.spyOn(parts.panel, "append").mockImplementation((...nodes) => {
          for (const node of nodes) {
            const reply = node instanceof Element ? node.querySelector(".reply") : null;
            if (reply) {
              const top = c.tops[turn++];
              vi.spyOn(reply, "getBoundingClientRect").mockReturnValue(box(top, 100));
            }
          }
          originalAppend(...nodes);
        });
        chat.adopt(c.tops.map((_t, i) => ({ question: `奏${i}`, answer: `**准${i}**`, time: i })));
        const replies = [...parts.panel.querySelectorAll(".reply")];
        const drawn = () => replies.map((r) => r.querySelector("strong") !== null);
        // Each record was looked at before the first drawing came back.
        await vi.waitFor(() => expect(drawn(), c.name).toEqual(c.drawn));
        for (const o of observers)
          o.callback(o.targets.map((target) => ({ target, isIntersecting: true }) as unknown as IntersectionObserverEntry), o as unknown as IntersectionObserver);
        await vi.waitFor(() => expect(drawn(), c.name).toEqual(c.tops.map(() => true)));
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("and every reply are text, never blank, when no renderer can be had; the log tells it once", async () => {
    const cases: { name: string; render: () => ChatParts["render"]; log: "error" | "warn"; line: string }[] = [
      {
        name: "no worker",
        render: () => createReplyDrawer(replyJobs({ create: () => { throw new Error("no Worker here"); } }), sanitise),
        log: "error",
        line: "[Office] 回复渲染器不可用，回复以纯文本显示:",
      },
      {
        name: "a worker script that does not load",
        render: () => createReplyDrawer(replyJobs({ create: () => new InThreadWorker(createMarkdownToHtml(Marked), { loads: false }) }), sanitise),
        log: "error",
        line: "[Office] 回复渲染器不可用，回复以纯文本显示:",
      },
      { name: "no sanitiser", render: () => createReplyDrawer(replyJobs(), null), log: "warn", line: "[Office] 没有净化脚本，回复以纯文本显示" },
    ];
    for (const c of cases) {
      const logged = vi.spyOn(console, c.log).mockImplementation(() => undefined);
      office.requests.length = 0;
      try {
        office.route("POST /api/chat", stream([textPiece("**遵旨**")]));
        const { chat, parts } = page({ render: c.render(), whenShown: (_e, shown) => (shown(), () => undefined) });
        chat.adopt(records.slice(0, 1));
        expect(await ask(chat, parts, "奏"), c.name).toEqual({ reply: "**遵旨**", failure: null, cursor: false, usable: true });
        expect(await ask(chat, parts, "再奏"), c.name).toMatchObject({ reply: "**遵旨**" });
        const replies = [...parts.panel.querySelectorAll(".reply")];
        expect(replies.map((r) => r.querySelector(".plain-reply")?.textContent), c.name).toEqual(["**准**", "**遵旨**", "**遵旨**"]);
        expect(logged.mock.calls.filter((call) => call[0] === c.line), c.name).toHaveLength(1);
        await vi.waitFor(() => expect(office.posted("/api/chat-history")).toHaveLength(2));
      } finally {
        logged.mockRestore();
      }
    }
  });
});
