import { describe, expect, it } from "vitest";

import { CUT_MARK, fitForSave, utf8Length } from "./fit";

const bytes = (value: unknown) => new TextEncoder().encode(JSON.stringify(value)).length;
const record = (question: string, answer: string, time = 1) => ({ question, answer, time });
const FIELDS = ["answer", "question"];
const halfPair = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

describe("utf8Length", () => {
  it("counts as the encoder does", () => {
    for (const text of ["", "abc", "é", "圣旨", "😀x", "a\ud800b", "\udc00", "x\ud83d"])
      expect(utf8Length(text), JSON.stringify(text)).toBe(new TextEncoder().encode(text).length);
  });
});

describe("a list fitted for saving", () => {
  const small = [record("一", "甲"), record("二", "乙"), record("三", "丙")];

  it("is the list itself when it fits", () => {
    expect(fitForSave(small, bytes(small), FIELDS)).toBe(small);
    expect(fitForSave([], 2, FIELDS)).toEqual([]);
  });

  it("loses its oldest entries first, down to what fits", () => {
    const cases: { budget: number; kept: string[] }[] = [
      { budget: bytes(small) - 1, kept: ["二", "三"] },
      { budget: bytes(small.slice(1)), kept: ["二", "三"] },
      { budget: bytes(small.slice(1)) - 1, kept: ["三"] },
      { budget: bytes(small.slice(2)), kept: ["三"] },
    ];
    for (const c of cases) {
      const fitted = fitForSave(small, c.budget, FIELDS);
      expect(fitted.map((r) => r.question), String(c.budget)).toEqual(c.kept);
      expect(fitted[fitted.length - 1], String(c.budget)).toBe(small[2]);
    }
  });

  it("cuts the texts of one entry too large on its own, to just within the budget", () => {
    const cases: { name: string; item: ReturnType<typeof record>; question?: string }[] = [
      { name: "plain text", item: record("问", "a".repeat(1000)) },
      { name: "characters of three and four bytes", item: record("问", "圣😀旨".repeat(200)) },
      { name: "text that JSON escapes", item: record("问", '"\\\n\u0001'.repeat(200)) },
      { name: "a question too large as well", item: record("q".repeat(1000), "a".repeat(1000)), question: "cut" },
    ];
    for (const c of cases) {
      for (const budget of [300, 301, 302, 303]) {
        const name = `${c.name}, ${budget} bytes`;
        const [cut, ...rest] = fitForSave([record("旧", "旧答"), c.item], budget, FIELDS);
        expect(rest, name).toEqual([]);
        expect(bytes([cut]), name).toBeLessThanOrEqual(budget);
        // One more code unit would not have fitted (none takes more than six bytes).
        expect(bytes([cut]), name).toBeGreaterThan(budget - 7);
        expect(cut.time, name).toBe(c.item.time);
        const [whole, part] = c.question ? [c.item.question, cut.question] : [c.item.answer, cut.answer];
        expect(part.endsWith(CUT_MARK) && whole.startsWith(part.slice(0, -1)), name).toBe(true);
        expect(c.question ? cut.answer : cut.question, name).toBe(c.question ? CUT_MARK : c.item.question);
        // No half of a surrogate pair is left at the cut.
        expect(halfPair.test(part), name).toBe(false);
      }
    }
  });

  it("leaves out an entry that no cut can make fit, and keeps the older ones that do", () => {
    const older = record("旧", "旧答");
    const unfit = { question: "问", answer: "答", time: 1, extra: "x".repeat(1000) };
    expect(fitForSave([older, unfit], 100, FIELDS)).toEqual([older]);
  });
});
