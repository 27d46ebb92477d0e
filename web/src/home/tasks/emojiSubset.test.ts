import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";

import catalogue from "virtual:emoji-catalogue";

import { EMOJI_CATEGORIES, emojiMatches, subsetEmoji } from "./emojiSubset";

const groups = EMOJI_CATEGORIES.map((message, order) => ({ key: `g${order}`, message, order }));

describe("the emoji subset", () => {
  it("keeps the ten categories in order, drops records outside them and sorts by order", () => {
    const out = subsetEmoji(
      [
        { group: 3, label: "猫", unicode: "🐈", order: 2 },
        { group: 3, label: "狗", unicode: "🐕", order: 1 },
        { label: "区域指标 A", unicode: "🇦", order: 0 },
        { group: 0, label: "", unicode: "😀", order: 3 },
        { group: 12, label: "x", unicode: "x", order: 4 },
      ],
      groups,
    );
    expect(out.map((c) => c.label)).toEqual([...EMOJI_CATEGORIES]);
    expect(out[3].emojis).toEqual([
      { emoji: "🐕", label: "狗" },
      { emoji: "🐈", label: "猫" },
    ]);
    expect(out.flatMap((c) => c.emojis)).toHaveLength(2);
  });

  it("refuses a data set whose groups are not the categories", () => {
    const moved = groups.map((g, i) => (i === 8 ? { ...g, message: "符号" } : g));
    expect(() => subsetEmoji([], moved)).toThrow(/符号/);
    expect(() => subsetEmoji([], groups.slice(0, 9))).toThrow();
  });

  it("the built catalogue is the real data set's Chinese labels in every category", () => {
    expect(catalogue.map((c) => c.label)).toEqual([...EMOJI_CATEGORIES]);
    for (const c of catalogue) expect(c.emojis.length, c.label).toBeGreaterThan(0);
    const smile = catalogue[0].emojis.find((e) => e.emoji === "😀");
    expect(smile?.label).toMatch(/[\u4e00-\u9fff]/);
    // No skin-tone variants: one record per base character.
    const require = createRequire(import.meta.url);
    const skinned = (require("emojibase-data/zh/compact.json") as { unicode: string; skins?: { unicode: string }[] }[])
      .find((r) => r.skins?.length)!;
    const all = catalogue.flatMap((c) => c.emojis.map((e) => e.emoji));
    expect(all).toContain(skinned.unicode);
    expect(all).not.toContain(skinned.skins![0].unicode);
  });
});

describe("the picker's search", () => {
  const option = { emoji: "😀", label: "Grinning 笑脸" };
  const cases = [
    { query: "", hit: true },
    { query: "  ", hit: true },
    { query: "笑", hit: true },
    { query: " grinning ", hit: true },
    { query: "GRIN", hit: true },
    { query: "哭", hit: false },
  ];
  for (const c of cases) it(`"${c.query}"`, () => expect(emojiMatches(option, c.query)).toBe(c.hit));
});
