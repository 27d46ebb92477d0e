// The safety rules: which are on (the cloud's list), mirrored in the store
// and written into the agent's "safety-executor" skill.
import { create } from "zustand";

import { invoke } from "../shell";
import { cloudClient } from "../services/cloudClient";
import { logError, logPrefix } from "../services/log";
import { pageStore } from "../services/pageStore";
import { zoduzApi } from "../services/zoduz";
import { defaultSecurityItems, toSecurityItem, type RiskLevel, type SecurityRule } from "./securityRules";

export { defaultSecurityItems };
export type { RiskLevel, SecurityRule };

const SAFETY_SKILL = "safety-executor";

interface SafeState {
  securityItems: SecurityRule[];
  loadSecurityItems(): Promise<void>;
  toggleSecurityItem(id: string, enabled: boolean): Promise<void>;
  getSecurityItemsByRiskLevel(level: RiskLevel | "all"): SecurityRule[];
  getRiskLevelCounts(): Record<RiskLevel, number>;
  updateSkillMd(): Promise<void>;
}

const builtIn = () => defaultSecurityItems.map((r) => ({ ...r }));

const isRecord = (v: unknown) => typeof v === "object" && v !== null && !Array.isArray(v);

/** The stored rules; a list holding anything but records is none (the store file was damaged). */
async function storedRules(): Promise<SecurityRule[] | null> {
  const v = await pageStore.get<unknown>("securityItems").catch(() => undefined);
  return Array.isArray(v) && v.length > 0 && v.every(isRecord) ? (v as SecurityRule[]) : null;
}

let rewriting: Promise<void> | null = null;
let rewriteAgain = false;

/** Writes the rules into the agent's skill; failures go to the console, never to the caller. */
async function writeSafetySkill(securityItems: ReturnType<typeof toSecurityItem>[]): Promise<void> {
  let content: string;
  try {
    content = await invoke<string>("update_safety_executor_skill", { securityItems });
  } catch (e) {
    console.error("更新 SKILL.md 失败:", e);
    return;
  }
  try {
    await zoduzApi.createSkill({ name: SAFETY_SKILL, content });
    await zoduzApi.enableSkill(SAFETY_SKILL);
  } catch {
    // Usually the skill exists already: replace it. The agent must not be
    // left without its safety rules unnoticed, so the create is tried once
    // more and a last failure is an error record.
    await zoduzApi.deleteSkill(SAFETY_SKILL).catch(() => undefined);
    let lastError: unknown;
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        await zoduzApi.createSkill({ name: SAFETY_SKILL, content });
        await zoduzApi.enableSkill(SAFETY_SKILL);
        return;
      } catch (e) {
        lastError = e;
      }
    }
    console.error("创建/更新 safety-executor skill 失败:", lastError);
    void logError(
      `创建/更新 safety-executor skill 失败: ${logPrefix(lastError instanceof Error ? lastError.message : String(lastError))}`,
    );
  }
}

export const useSafeStore = create<SafeState>()((set, get) => ({
  securityItems: builtIn(),
  loadSecurityItems: async () => {
    try {
      const { data } = await cloudClient.userAllRulesQuery();
      let enabled: string[];
      if (data?.data !== undefined && data.data !== null) enabled = (data.data as unknown[]).map(String);
      else enabled = ((await storedRules()) ?? []).filter((r) => r.enabled).map((r) => String(r.id));
      const items = builtIn().map((r) => ({ ...r, enabled: enabled.includes(r.id) }));
      set({ securityItems: items });
      await pageStore.set("securityItems", items);
    } catch (e) {
      console.error("加载安全项配置失败:", e);
      set({ securityItems: (await storedRules()) ?? builtIn() });
    }
  },
  toggleSecurityItem: async (id, enabled) => {
    try {
      const { data } = await cloudClient.updateUserRulesRel({ body: { ruleId: id, status: enabled ? 1 : 0 } });
      if (data?.data !== true) throw new Error("更新规则关系失败");
      const items = get().securityItems.map((r) => (r.id === id ? { ...r, enabled } : r));
      set({ securityItems: items });
      await pageStore.set("securityItems", items);
      await get().updateSkillMd();
    } catch (e) {
      console.error("切换安全项状态失败:", e);
      throw e;
    }
  },
  getSecurityItemsByRiskLevel: (level) =>
    level === "all" ? get().securityItems : get().securityItems.filter((r) => r.riskLevel === level),
  getRiskLevelCounts: () => {
    const counts: Record<RiskLevel, number> = { extreme: 0, high: 0, medium: 0, low: 0 };
    for (const r of get().securityItems) if (r.riskLevel in counts) counts[r.riskLevel]++;
    return counts;
  },
  updateSkillMd: () => {
    // One rewrite at a time: two close switches would otherwise delete and
    // create the skill in each other's middle, and the older rules could be
    // the ones left. A call during a run gets one more run with the rules as
    // they are then, when they changed meanwhile.
    if (rewriting) {
      rewriteAgain = true;
      return rewriting;
    }
    rewriting = (async () => {
      let written: string | null = null;
      do {
        rewriteAgain = false;
        const items = get().securityItems.map(toSecurityItem);
        const key = JSON.stringify(items);
        if (key === written) continue;
        written = key;
        await writeSafetySkill(items);
      } while (rewriteAgain);
    })().finally(() => (rewriting = null));
    return rewriting;
  },
}));
