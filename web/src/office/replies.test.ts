// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { describe, expect, it } from "vitest";

import { createReplySanitiser, type Sanitiser } from "./markdown";
import { paintReply, PART_ELEMENTS, replyParts, type ReplyDrawing } from "./replies";

const purify = createReplySanitiser(DOMPurify as unknown as Sanitiser);

/** Frames that run when the test says so; the parts a sanitiser was handed. */
function stage() {
  const frames: (() => void)[] = [];
  const sanitised: string[] = [];
  const frame = (draw: () => void) => void frames.push(draw);
  const nextFrame = () => frames.shift()?.();
  const drawing = (blocks: string[], sanitise = purify): ReplyDrawing => ({
    blocks,
    sanitise: (html) => (sanitised.push(html), sanitise(html)),
    text: blocks.join(""),
  });
  return { frames, sanitised, frame, nextFrame, drawing };
}

const paragraphs = (count: number, word = "a") => Array.from({ length: count }, (_, i) => `<p>${word}${i}</p>\n`);

describe("a reply put into its element", () => {
  it("comes in parts of about the same number of elements, whole blocks each, in order", () => {
    const cases: { name: string; blocks: string[]; parts: number[] }[] = [
      { name: "small", blocks: paragraphs(3), parts: [3] },
      { name: "many tiny blocks", blocks: paragraphs(PART_ELEMENTS * 2 + 1), parts: [PART_ELEMENTS, PART_ELEMENTS, 1] },
      { name: "one block larger than a part", blocks: [`<ul>${"<li>x</li>".repeat(PART_ELEMENTS * 2)}</ul>`, "<p>after</p>"], parts: [1, 1] },
      { name: "nothing", blocks: [], parts: [] },
    ];
    for (const c of cases) {
      const parts = replyParts(c.blocks);
      expect(parts.join(""), c.name).toBe(c.blocks.join(""));
      expect(parts.map((p) => c.blocks.filter((b) => p.includes(b)).length), c.name).toEqual(c.parts);
    }
  });

  it("puts a large reply in one part per frame, and a small one at once", () => {
    const { frames, frame, nextFrame, drawing } = stage();
    const small = document.createElement("div");
    paintReply(small, drawing(paragraphs(3)), { frame });
    expect([small.querySelectorAll("p").length, frames.length]).toEqual([3, 0]);

    const large = document.createElement("div");
    const around: number[] = [];
    paintReply(large, drawing(paragraphs(PART_ELEMENTS * 3)), { frame, around: (put) => (put(), around.push(large.querySelectorAll("p").length)) });
    const shown = [large.querySelectorAll("p").length];
    while (frames.length > 0) {
      nextFrame();
      shown.push(large.querySelectorAll("p").length);
    }
    expect(shown).toEqual([PART_ELEMENTS, PART_ELEMENTS * 2, PART_ELEMENTS * 3]);
    expect(around).toEqual(shown);
    expect([...large.querySelectorAll("p")].map((p) => p.textContent)).toEqual(paragraphs(PART_ELEMENTS * 3).map((_b, i) => `a${i}`));
  });

  it("keeps the parts a new drawing leaves as they were, and puts in only what changed", () => {
    const { frames, sanitised, frame, nextFrame, drawing } = stage();
    const el = document.createElement("div");
    const first = paragraphs(PART_ELEMENTS * 2 + 10);
    paintReply(el, drawing(first), { frame });
    while (frames.length > 0) nextFrame();
    const firstNode = el.querySelector("p");
    sanitised.length = 0;
    // The stream went on: its last block grew, and a block followed.
    const grown = [...first.slice(0, -1), "<p>a-last, grown</p>\n", "<p>new</p>\n"];
    paintReply(el, drawing(grown), { frame });
    while (frames.length > 0) nextFrame();
    expect(el.querySelector("p")).toBe(firstNode);
    expect(sanitised).toEqual([replyParts(grown)[2]]);
    expect([...el.querySelectorAll("p")].map((p) => p.textContent).slice(-3)).toEqual([`a${PART_ELEMENTS * 2 + 8}`, "a-last, grown", "new"]);
    expect(el.querySelectorAll("p")).toHaveLength(grown.length);

    // A block early on changed (a heading under a line, a definition): from there on all is put in again.
    const changed = ["<h2>a0</h2>\n", ...grown.slice(1)];
    paintReply(el, drawing(changed), { frame });
    while (frames.length > 0) nextFrame();
    expect([el.querySelector("h2")?.textContent, el.querySelectorAll("p").length, el.childNodes.length]).toEqual(["a0", grown.length - 1, changed.length * 2]);
  });

  it("drops the parts still to come of a drawing that a newer one replaced", () => {
    const cases: { name: string; next: (s: ReturnType<typeof stage>) => ReplyDrawing; text: string }[] = [
      { name: "text", next: () => ({ plain: "**as text**" }), text: "**as text**" },
      { name: "a small drawing", next: (s) => s.drawing(["<p>short</p>"]), text: "short" },
    ];
    for (const c of cases) {
      const s = stage();
      const el = document.createElement("div");
      paintReply(el, s.drawing(paragraphs(PART_ELEMENTS * 3)), { frame: s.frame });
      paintReply(el, c.next(s), { frame: s.frame });
      while (s.frames.length > 0) s.nextFrame();
      expect(el.textContent, c.name).toBe(c.text);
    }
  });

  it("shows the reply's text when the sanitiser fails on a part", () => {
    const { frames, frame, nextFrame, drawing } = stage();
    const el = document.createElement("div");
    const blocks = paragraphs(PART_ELEMENTS * 2);
    let calls = 0;
    paintReply(el, drawing(blocks, (html) => {
      if (++calls === 2) throw new Error("sanitiser broke");
      return purify(html);
    }), { frame });
    while (frames.length > 0) nextFrame();
    expect([el.children.length, el.firstElementChild?.className, el.textContent]).toEqual([1, "plain-reply", blocks.join("")]);
  });
});
