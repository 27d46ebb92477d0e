import { describe, expect, it } from "vitest";

import {
  activityFor,
  adoptPersisted,
  displayName,
  MAX_CHAT_HISTORY,
  MAX_DYNAMICS_LOG,
  normaliseState,
  pushCapped,
  replySummary,
  sceneFor,
  stageScale,
  statusKey,
} from "./rules";

describe("a status reply", () => {
  const cases: { name: string; reply: { state?: unknown; detail?: unknown }; who: string; what: string; scene: string }[] = [
    { name: "idle without detail", reply: { state: "idle", detail: "" }, who: "全朝", what: "待命", scene: "idle" },
    { name: "a ministry without detail", reply: { state: "war", detail: "" }, who: "兵部", what: "待命", scene: "war" },
    { name: "a ministry with detail", reply: { state: "works", detail: "工部正在给你记录档案" }, who: "工部", what: "工部正在给你记录档案", scene: "works" },
    { name: "error", reply: { state: "error", detail: "" }, who: "error", what: "出错了", scene: "error" },
    { name: "writing", reply: { state: "writing" }, who: "writing", what: "整理文档", scene: "writing" },
    { name: "an unknown state", reply: { state: "dancing", detail: "" }, who: "dancing", what: "待命", scene: "dancing" },
    { name: "an empty state", reply: { state: "", detail: "" }, who: "", what: "待命", scene: "idle" },
    { name: "a missing state", reply: { detail: "x" }, who: "", what: "x", scene: "idle" },
    { name: "a prototype name", reply: { state: "constructor", detail: "" }, who: "constructor", what: "待命", scene: "constructor" },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(activityFor(c.reply)).toEqual({ who: c.who, what: c.what });
      expect(normaliseState(c.reply.state)).toBe(c.scene);
    });

  it("is identified by state and detail as sent", () => {
    expect(statusKey({ state: "idle", detail: "待命" })).toBe("idle|待命");
    expect(statusKey({ state: "idle" })).toBe("idle|");
    expect(statusKey({})).not.toBe(statusKey({ state: "idle" }));
    expect(displayName("toString")).toBe("待命");
  });
});

describe("the scene", () => {
  it("keeps the lying minister through idle, forgets it on any other state", () => {
    const picks = [0.99, 0.0];
    const random = () => picks.shift()!;
    const steps = ["idle", "idle", "war", "idle", "error", "writing"];
    let chosen: string | null = null;
    const seen = steps.map((state) => {
      const s = sceneFor(state, chosen, random);
      chosen = s.lying;
      return s;
    });
    expect(seen).toEqual([
      { lying: "works", working: null, error: false },
      { lying: "works", working: null, error: false },
      { lying: null, working: "war", error: false },
      { lying: "personnel", working: null, error: false },
      { lying: null, working: null, error: true },
      { lying: null, working: null, error: false },
    ]);
  });
});

describe("the lists", () => {
  it("drop the oldest beyond their caps", () => {
    for (const cap of [MAX_DYNAMICS_LOG, MAX_CHAT_HISTORY]) {
      const list = Array.from({ length: cap }, (_, i) => i);
      pushCapped(list, cap, cap);
      expect(list.length, `cap ${cap}`).toBe(cap);
      expect(list[0]).toBe(1);
      expect(list[cap - 1]).toBe(cap);
    }
  });

  it("take a stored list only when it holds entries, with this load's entries after it", () => {
    const mine = [{ who: "皇帝" }];
    const cases: { stored: unknown; cap: number; kept: unknown }[] = [
      { stored: [], cap: 3, kept: mine },
      { stored: undefined, cap: 3, kept: mine },
      { stored: "no", cap: 3, kept: mine },
      { stored: [{ who: "兵部" }], cap: 3, kept: [{ who: "兵部" }, { who: "皇帝" }] },
      { stored: [{ who: "吏部" }, { who: "户部" }, { who: "兵部" }], cap: 3, kept: [{ who: "户部" }, { who: "兵部" }, { who: "皇帝" }] },
    ];
    for (const c of cases) expect(adoptPersisted(mine, c.stored, c.cap), JSON.stringify(c.stored)).toEqual(c.kept);
  });
});

describe("the reply summary", () => {
  const fifty = "奏".repeat(50);
  const cases: { name: string; reply: string; summary: string }[] = [
    { name: "short", reply: "准奏", summary: "准奏" },
    { name: "exactly 50 units", reply: fifty, summary: fifty },
    { name: "51 units", reply: fifty + "!", summary: fifty + "…" },
    { name: "a pair across the cut", reply: "a".repeat(49) + "😀tail", summary: "a".repeat(49) + "…" },
    { name: "a pair ending at the cut", reply: "a".repeat(48) + "😀tail", summary: "a".repeat(48) + "😀…" },
    { name: "50 units ending in a pair", reply: "a".repeat(48) + "😀", summary: "a".repeat(48) + "😀" },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(replySummary(c.reply)).toBe(c.summary);
      expect(replySummary(c.reply)).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/);
    });
});

describe("the stage scale", () => {
  const cases: { frame: [number, number]; scale: number }[] = [
    { frame: [1280, 932], scale: 1 },
    { frame: [2560, 1864], scale: 1 },
    { frame: [640, 932], scale: 0.512 },
    { frame: [1280, 466], scale: 0.512 },
    { frame: [100, 100], scale: 0.3 },
  ];
  for (const c of cases)
    it(`${c.frame[0]}x${c.frame[1]}`, () => expect(stageScale(c.frame[0], c.frame[1], 1280, 932)).toBeCloseTo(c.scale, 6));
});
