import { describe, expect, it } from "vitest";

import { chatOptions, DEFAULT_OPTIONS } from "../chat/chatOptions";
import { cloudEntries, customEntries, emptyRecord, FALLBACK_MODELS, findPreset, providerKey, type ProviderPreset } from "./pickerEntries";

describe("picker entries", () => {
  it("takes catalogue records with an id and a name, with their defaults", () => {
    const entries = cloudEntries([
      { modelId: "zhipu/glm-4.7", displayName: "GLM", status: 0, costRating: 2, qualityRating: "5", modelExtDTO: { desc: "d", isRecommend: true, iconUrl: "https://i/x.png" } },
      { modelId: "plain", displayName: "Plain" },
      { modelId: "", displayName: "no id" },
      { modelId: "no-name" },
      "junk",
    ]);
    expect(entries).toEqual([
      { id: "zhipu/glm-4.7", name: "GLM", provider: "zhipu", description: "d", recommended: true, icon: "https://i/x.png", status: 0, costRating: 2, qualityRating: undefined },
      { id: "plain", name: "Plain", provider: "default", description: "AI 模型", recommended: false, icon: "", status: 1, costRating: undefined, qualityRating: undefined },
    ]);
    expect(cloudEntries(null)).toEqual([]);
    expect(FALLBACK_MODELS.map((m) => [m.id, m.recommended])).toEqual([
      ["zhipu/glm-4.7", true],
      ["minimax/minimax-2.1", true],
      ["minimax/minimax-2.0", false],
    ]);
  });

  it("lists a provider's models with the preset's descriptions and address", () => {
    const preset: ProviderPreset = {
      id: 7,
      name: "DeepSeek",
      packages: [{ id: 1, baseUrl: "https://api.deepseek.com/v1" }],
      models: [{ model: "deepseek-chat", description: "通用对话模型" }],
    };
    const record = { ...emptyRecord(), baseUrl: "https://own", models: [{ id: "deepseek-chat" }, { id: "mine", name: "Mine" }] };
    const entries = customEntries("DeepSeek", record, preset);
    expect(entries.map((e) => [e.id, e.name, e.description, e.baseUrl])).toEqual([
      ["custom/DeepSeek/deepseek-chat", "deepseek-chat", "通用对话模型", "https://api.deepseek.com/v1"],
      ["custom/DeepSeek/mine", "Mine", "自定义模型", "https://api.deepseek.com/v1"],
    ]);
    expect(customEntries("x", { ...record, models: [{ id: "a" }] }, undefined)[0].baseUrl).toBe("https://own");
    expect(customEntries("x", null, undefined)).toEqual([]);
  });

  it("keys a provider by its name, else by its id", () => {
    expect(providerKey({ name: "DeepSeek", id: 1 })).toBe("DeepSeek");
    expect(providerKey({ name: "", id: 9 })).toBe("provider_9");
    const presets: ProviderPreset[] = [{ id: 9, name: "" }, { id: 1, name: "Moonshot" }];
    expect(findPreset(presets, "provider_9")?.id).toBe(9);
    expect(findPreset(presets, "Moonshot")?.id).toBe(1);
  });
});

describe("chat options", () => {
  const cases: { name: string; stored: string | null; greeting: string; maxLength: number; base: string }[] = [
    { name: "nothing stored", stored: null, greeting: "需要我做些什么", maxLength: 10_000, base: "" },
    { name: "not JSON", stored: "{oops", greeting: "需要我做些什么", maxLength: 10_000, base: "" },
    {
      name: "stored values over the defaults",
      stored: JSON.stringify({ welcome: { greeting: "你好" }, sender: { maxLength: 20 }, api: { baseURL: "http://127.0.0.1:9/x" } }),
      greeting: "你好",
      maxLength: 20,
      base: "http://127.0.0.1:9/x",
    },
    {
      name: "a value of the wrong type is ignored",
      stored: JSON.stringify({ sender: { maxLength: "lots" } }),
      greeting: "需要我做些什么",
      maxLength: 10_000,
      base: "",
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const o = chatOptions(c.stored, null);
      expect([o.welcome.greeting, o.sender.maxLength, o.api.baseURL]).toEqual([c.greeting, c.maxLength, c.base]);
      // The page's own settings always win.
      expect([o.sender.placeholder, o.sender.disclaimer]).toEqual(["给我派点任务吧～", ""]);
    });

  it("shows the cloud's prompts instead of the defaults", () => {
    expect(chatOptions(null, null).welcome.prompts).toEqual(DEFAULT_OPTIONS.welcome.prompts);
    expect(chatOptions(null, [{ label: "q", value: "detail" }]).welcome.prompts).toEqual([{ label: "q", value: "detail" }]);
  });
});
