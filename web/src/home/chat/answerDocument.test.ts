import { describe, expect, it } from "vitest";

import type { AnswerPart } from "./answerBlocks";
import { DEFINITIONS_LIMIT, handOver, labelsUsed, numberNotes } from "./answerDocument";
import type { Definition, AnswerPart as Verdict } from "./answerTree";

const part = (text: string, markdown = true): AnswerPart => ({ start: 0, text, markdown, highlight: false });
const link = (label: string, url = `https://example.com/${label}`): Definition => ({ kind: "link", label, url, title: null });
const note = (label: string): Definition => ({ kind: "note", label });

describe("the labels a part may use", () => {
  it.each([
    { text: "see [Foo  Bar] and [^Note]", links: ["foo bar", "^note"], notes: ["note"] },
    { text: "[a\\]b] and \\[not] and [x [y] z]", links: ["a\\]b", "y"], notes: [] },
    { text: "> [two\n> lines]", links: ["two > lines", "two lines"], notes: [] },
    { text: "[ẞ] [] [  ]", links: ["ss"], notes: [] },
    { text: `[${"x".repeat(1000)}] no brackets`, links: [], notes: [] },
  ])("$text", ({ text, links, notes }) => {
    const used = labelsUsed(text);
    expect([...used.links].sort()).toEqual([...links].sort());
    expect([...used.notes]).toEqual(notes);
  });
});

describe("what each part is handed", () => {
  const parts = [part("uses [a] and [^n] and [b]"), part("[a]: https://example.com/a"), part("no labels"), part("[b] [^n]\n\n[b]: https://example.com/b\n\n[^n]: note")];
  const found: (Definition[] | undefined)[] = [[], [link("a")], undefined, [link("b"), note("n")]];

  it.each([
    {
      name: "ended: each part the first definition of what it uses, from anywhere but itself",
      streaming: false,
      handed: [[link("a"), link("b"), note("n")], [], [], []],
      waiting: [false, false, false, false],
    },
    {
      name: "streaming: only what the parts before it define, the growing one's left out",
      streaming: true,
      handed: [[], [], [], []],
      waiting: [false, false, false, false],
    },
  ])("$name", ({ streaming, handed, waiting }) => {
    const got = handOver(parts, (i) => found[i], streaming);
    expect(got.map((h) => h.definitions)).toEqual(handed);
    expect(got.map((h) => h.waiting)).toEqual(waiting);
  });

  it("hands an earlier part's definition to the part that defines the label again, and waits for definitions still to come", () => {
    const answer = [part("[x]: https://example.com/early"), part("[x] and [y]\n\n[x]: https://example.com/late"), part("[y]: https://example.com/y"), part("growing [x] [y]")];
    const known = [[link("x", "https://example.com/early")], [link("x", "https://example.com/late")], undefined];
    const streaming = handOver(answer, (i) => known[i], true);
    expect(streaming.map((h) => h.definitions)).toEqual([[], [link("x", "https://example.com/early")], [], [link("x", "https://example.com/early")]]);
    // A part waits for the definitions not known yet up to it while the answer streams, for all of them once it has ended.
    expect(streaming.map((h) => h.waiting)).toEqual([false, false, true, true]);
    expect(handOver(answer, (i) => known[i], false).map((h) => h.waiting)).toEqual([true, true, true, true]);
  });

  it("hands no definitions from a plain part, and at most the limit", () => {
    const big = Array.from({ length: 40 }, (_, i) => link(`l${i}`, `https://example.com/${"p".repeat(400)}${i}`));
    const answer = [part(big.map((d) => `[${d.label}]`).join(" ")), part("[l0]: x", false), part("defs ]:")];
    const got = handOver(answer, (i) => (i === 2 ? big : undefined), false)[0].definitions;
    expect(got.length).toBeGreaterThan(0);
    expect(got.reduce((n, d) => n + d.label.length + (d.kind === "link" ? d.url.length : 0), 0)).toBeLessThanOrEqual(DEFINITIONS_LIMIT);
    expect(got).toEqual(big.slice(0, got.length));
  });
});

describe("an answer's footnotes", () => {
  const tree = (text: string) => ({ type: "root" as const, children: [{ type: "text" as const, value: text }] });
  const verdict = (calls: string[], notes: { label: string; calls?: string[] }[] = []): Verdict => ({
    tree: tree(""),
    calls,
    notes: notes.map((n) => ({ label: n.label, tree: tree(n.label), calls: n.calls ?? [] })),
    nodes: 1,
  });

  it.each([
    { name: "numbered by first call across the parts", shown: [verdict(["b", "a"]), verdict(["a", "c"], [{ label: "a" }, { label: "b" }, { label: "c" }])], numbers: [["b", 1], ["a", 2], ["c", 3]], listed: ["b", "a", "c"] },
    { name: "the first definition of a note", shown: [verdict(["a"], [{ label: "a", calls: ["z"] }]), verdict([], [{ label: "a" }, { label: "z" }])], numbers: [["a", 1], ["z", 2]], listed: ["a", "z"] },
    { name: "a part drawn as text adds nothing", shown: [{ plain: "deadline" }, undefined, verdict(["q"])], numbers: [["q", 1]], listed: [] },
  ])("$name", ({ shown, numbers, listed }) => {
    const got = numberNotes(shown as Verdict[]);
    expect([...got.numbers]).toEqual(numbers);
    expect(got.notes.map((n) => [n.label, n.number])).toEqual(listed.map((l) => [l, got.numbers.get(l)]));
  });
});
