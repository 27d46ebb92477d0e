import type { Element, ElementContent, Root, RootContent } from "hast";
import { afterEach, describe, expect, it, vi } from "vitest";

import { drawLater, drawNow, FRAME_NODES, nodeCount, resetDrawingForTests, reuseNodes, treePrefix } from "./drawSlices";

const text = (value: string): ElementContent => ({ type: "text", value });
const el = (tagName: string, ...children: ElementContent[]): Element => ({ type: "element", tagName, properties: {}, children });
const root = (...children: RootContent[]): Root => ({ type: "root", children });

/** The nodes of a tree in document order, as tag names and texts. */
function order(node: Root | RootContent): string[] {
  const own = node.type === "element" ? node.tagName : node.type === "text" ? node.value : node.type;
  return [own, ...("children" in node ? node.children.flatMap(order) : [])];
}

// A list of quotes nested three deep, then a paragraph: pieces cut inside nesting and between siblings.
const nested = root(
  el("ul", el("li", el("blockquote", el("blockquote", el("p", text("a"))))), el("li", text("b")), el("li", text("c"))),
  text("\n"),
  el("p", text("d"), el("strong", text("e"))),
);

describe("pieces of a tree", () => {
  it.each([
    { name: "a nested tree", tree: nested },
    { name: "a flat tree", tree: root(...Array.from({ length: 40 }, (_, i) => el("p", text(String(i))))) },
    { name: "an empty tree", tree: root() },
  ])("$name: every piece is the start of the whole in document order, and the last is all of it", ({ tree }) => {
    const whole = order(tree);
    expect(nodeCount(tree)).toBe(whole.length);
    for (let n = 1; n <= whole.length; n++) {
      const piece = treePrefix(tree, n);
      expect(order(piece)).toEqual(whole.slice(0, n));
    }
    expect(treePrefix(tree, whole.length)).toBe(tree);
    expect(treePrefix(tree, whole.length + 10)).toBe(tree);
  });

  it("keeps the subtrees a piece holds whole, and leaves the tree as it was", () => {
    const before = JSON.stringify(nested);
    const piece = treePrefix(nested, 14);
    const [list, gap, paragraph] = piece.children as Element[];
    // The list (10 nodes) and the line break are whole; the paragraph is cut after its first text.
    expect(list).toBe(nested.children[0]);
    expect(gap).toBe(nested.children[1]);
    expect(paragraph).not.toBe(nested.children[2]);
    expect(order(paragraph)).toEqual(["p", "d"]);
    expect(JSON.stringify(nested)).toBe(before);
  });
});

describe("a new tree beside the one drawn before", () => {
  const p = (t: string, props: Element["properties"] = {}) => ({ ...el("p", text(t)), properties: props });
  it.each([
    { name: "a grown tree", before: [p("a"), p("b")], after: [p("a"), p("b"), p("c")], kept: [true, true, false] },
    { name: "a last node that grew", before: [p("a"), p("b")], after: [p("a"), p("bc")], kept: [true, false] },
    { name: "a node changed in the middle", before: [p("a"), p("b"), p("c")], after: [p("a"), p("x"), p("c")], kept: [true, false, true] },
    { name: "a property changed", before: [p("a", { start: 3 })], after: [p("a", { start: 4 })], kept: [false] },
    { name: "another tag", before: [el("h1", text("a"))], after: [el("h2", text("a"))], kept: [false] },
    { name: "a shorter tree", before: [p("a"), p("b")], after: [p("a")], kept: [true] },
  ])("$name: the nodes equal to the ones at their place are the old objects", ({ before, after, kept }) => {
    const old = root(...before);
    const next = root(...after);
    const merged = reuseNodes(next, old);
    expect(merged.children.map((node, i) => node === old.children[i])).toEqual(kept);
    expect(JSON.stringify(merged)).toBe(JSON.stringify(next));
  });
});

describe("the frames a drawing takes", () => {
  afterEach(() => {
    resetDrawingForTests();
    vi.useRealTimers();
  });

  it("grants a frame's worth of nodes at a time, in the order asked, each turn once", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const ran: string[] = [];
    const frames: string[][] = [];
    // The first small drawing fits this frame; after it, everything waits its turn.
    expect(drawNow(FRAME_NODES / 2)).toBe(true);
    expect(drawNow(FRAME_NODES)).toBe(false);
    drawLater(FRAME_NODES / 2, () => ran.push("a"));
    const dropped = drawLater(10, () => ran.push("dropped"));
    drawLater(FRAME_NODES * 3, () => ran.push("large"));
    drawLater(FRAME_NODES / 3, () => ran.push("b"));
    drawLater(FRAME_NODES / 3, () => ran.push("c"));
    drawLater(FRAME_NODES, () => ran.push("d"));
    dropped();
    // A drawing asked for now does not jump the queue.
    expect(drawNow(1)).toBe(false);
    for (let i = 0; i < 6; i++) {
      const before = ran.length;
      vi.advanceTimersToNextFrame();
      frames.push(ran.slice(before));
    }
    expect(frames).toEqual([["a"], ["large"], ["b", "c"], ["d"], [], []]);
    // With the queue empty, a small drawing goes at once again.
    expect(drawNow(10)).toBe(true);
  });
});
