import { describe, expect, it } from "vitest";

import { leavesFirst } from "./engine";

// Factories shaped as the engine's minified bundle writes them.
const bundle: Record<string, unknown> = {
  10: (_t: unknown, _e: unknown, i: (id: number) => unknown) => ({ a: i(20), b: i(30) }),
  20: (_t: unknown, _e: unknown, s: (id: number) => unknown) => [s(30), s(40)],
  30: (t: unknown) => t,
  40: function (_t: unknown, _e: unknown, n: (id: number) => unknown) {
    return () => n(30);
  },
  50: (_t: unknown, _e: unknown, i: (id: number) => unknown) => [i(99), i(50), i(10)],
  60: (_t: unknown, _e: unknown, i: (id: number) => unknown) => i(70),
  70: (_t: unknown, _e: unknown, i: (id: number) => unknown) => i(60),
};

describe("the engine's modules in the order of their warm-up", () => {
  const order = leavesFirst(bundle);

  it("holds every module once", () => {
    expect([...order].sort()).toEqual(Object.keys(bundle).sort());
  });

  const cases: { module: string; after: string[] }[] = [
    { module: "10", after: ["20", "30"] },
    { module: "20", after: ["30", "40"] },
    { module: "40", after: ["30"] },
    { module: "50", after: ["10", "20", "30", "40"] },
  ];
  for (const c of cases)
    it(`puts ${c.module} after what it requires`, () => {
      for (const dep of c.after) expect(order.indexOf(dep), `${dep} before ${c.module}`).toBeLessThan(order.indexOf(c.module));
    });

  it("takes a cycle, and a source without factories, in its stride", () => {
    expect(leavesFirst({ 1: "not a function", 2: () => 2 })).toEqual(["1", "2"]);
    expect(order.filter((id) => id === "60" || id === "70")).toHaveLength(2);
  });
});
