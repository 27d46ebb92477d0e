import { describe, expect, it } from "vitest";

import { keepsForPlatform, searchRows, splitCatalogue, toSkillRow } from "./catalogue";

const row = (platforms: string[] | undefined, extra: Record<string, unknown> = {}) =>
  toSkillRow({ skillId: "s", title: "S", skillsExtDTO: { platforms }, ...extra }, []);

describe("the skill catalogue", () => {
  it("builds a row with its defaults", () => {
    expect(toSkillRow({ skillId: "docx", title: "文档", skillsExtDTO: { dataUrl: "https://h/d.zip", isNeedApiKey: true } }, ["docx"])).toEqual({
      id: "docx",
      icon: "🔧",
      title: "文档",
      description: "",
      enabled: true,
      platforms: undefined,
      url: "https://h/d.zip",
      isNeedApiKey: true,
    });
    expect(toSkillRow({}, ["x"])).toMatchObject({ id: "", enabled: false, url: undefined });
  });

  const platforms = [
    { platforms: undefined, windows: true, linux: true, macos: true },
    { platforms: [], windows: true, linux: true, macos: true },
    { platforms: ["Windows"], windows: true, linux: false, macos: false },
    { platforms: ["macOS"], windows: false, linux: true, macos: true },
    { platforms: ["Mac"], windows: false, linux: true, macos: true },
    { platforms: ["Linux"], windows: false, linux: true, macos: false },
    { platforms: ["Windows", "Linux"], windows: true, linux: true, macos: false },
  ];
  for (const c of platforms)
    it(`keeps ${JSON.stringify(c.platforms)} per platform`, () => {
      const r = row(c.platforms);
      expect([keepsForPlatform(r, "windows"), keepsForPlatform(r, "linux"), keepsForPlatform(r, "macos")]).toEqual([c.windows, c.linux, c.macos]);
    });

  it("splits by the installed names and searches title and description ignoring case", () => {
    const rows = [
      toSkillRow({ skillId: "docx", title: "Word 文档", description: "写作" }, []),
      toSkillRow({ skillId: "web", title: "网页搜索", description: "Search the WEB" }, []),
    ];
    const { installed, recommended } = splitCatalogue(rows, new Set(["docx", "other"]));
    expect([installed.map((r) => r.id), recommended.map((r) => r.id)]).toEqual([["docx"], ["web"]]);
    const cases = [
      { q: "", ids: ["docx", "web"] },
      { q: "  ", ids: ["docx", "web"] },
      { q: " word ", ids: ["docx"] },
      { q: "web", ids: ["web"] },
      { q: "写作", ids: ["docx"] },
      { q: "none", ids: [] },
    ];
    for (const c of cases) expect(searchRows(rows, c.q).map((r) => r.id), JSON.stringify(c.q)).toEqual(c.ids);
  });
});
