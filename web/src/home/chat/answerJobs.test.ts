import { afterEach, describe, expect, it } from "vitest";

import { knownVerdict, rememberVerdict, setAnswerWorkerForTests, VERDICT_NODES, verdictWeight, WeighedCache } from "./answerJobs";
import type { AnswerPart } from "./answerTree";

const tree = (nodes: number): AnswerPart => ({ tree: { type: "root", children: [] }, calls: [], notes: [], nodes });

describe("the kept verdicts", () => {
  afterEach(() => setAnswerWorkerForTests(null));

  it.each([
    { name: "weighed by their nodes, the least recently used going first", sets: [["a", 40], ["b", 40], ["c", 40]], touch: "a", kept: ["a", "c"], weight: 82 },
    { name: "a key's characters weigh too", sets: [["k".repeat(64 * 30), 10]], kept: ["k".repeat(64 * 30)], weight: 40 },
    { name: "one heavier than the budget is not kept, and leaves the others", sets: [["a", 10], ["huge", 101]], kept: ["a"], weight: 11 },
    { name: "set again, weighed once", sets: [["a", 30], ["a", 50]], kept: ["a"], weight: 51 },
  ])("$name", ({ sets, touch, kept, weight }) => {
    const cache = new WeighedCache<string>(100);
    for (const [i, [key, nodes]] of sets.entries()) {
      // A short key adds a node for its characters.
      cache.set(key as string, `v${i}`, nodes as number);
      if (i === 1 && touch) cache.get(touch);
    }
    for (const [key] of sets) expect(cache.get(key as string) !== undefined, String(key).slice(0, 9)).toBe(kept.includes(key as string));
    expect(cache.weight).toBe(weight);
  });

  it("holds the page's verdicts to a budget of tree nodes, whatever the length of their texts", () => {
    const big = Math.floor(VERDICT_NODES / 4);
    for (let i = 0; i < 5; i++) rememberVerdict(`part ${i}`, tree(big));
    expect(verdictWeight()).toBeLessThanOrEqual(VERDICT_NODES);
    expect(knownVerdict("part 0")).toBeUndefined();
    expect(knownVerdict("part 4")).toBeDefined();
    // A plain verdict on a long text weighs by its text.
    const text = "t".repeat(64 * 1000);
    rememberVerdict(text, { plain: "deadline" });
    expect(knownVerdict(text)).toEqual({ plain: "deadline" });
    expect(verdictWeight()).toBeLessThanOrEqual(VERDICT_NODES);
  });
});
