// The skills the user enabled in the cloud, mirrored in the store.
import { create } from "zustand";

import { cloudClient } from "../services/cloudClient";
import { pageStore } from "../services/pageStore";

interface SkillState {
  enabledSkillIds: string[];
  loadEnabledSkills(): Promise<void>;
  enableSkill(skillId: string): Promise<void>;
  disableSkill(skillId: string): Promise<void>;
}

async function storedIds(): Promise<string[]> {
  const v = await pageStore.get<unknown>("enabledSkillIds").catch(() => undefined);
  return Array.isArray(v) ? (v as string[]) : [];
}

async function switchSkill(skillId: string, on: boolean, current: () => string[], set: (ids: string[]) => void) {
  const failure = on ? "启用技能失败" : "禁用技能失败";
  try {
    const { data } = await cloudClient.updateUserSkillsRel({ body: { skillId, status: on ? 1 : 0 } });
    if (data?.data !== true) throw new Error(failure);
    const ids = current();
    const next = on ? (ids.includes(skillId) ? ids : [...ids, skillId]) : ids.filter((id) => id !== skillId);
    set(next);
    await pageStore.set("enabledSkillIds", next);
  } catch (e) {
    console.error(`${failure}:`, e);
    throw e;
  }
}

export const useSkillStore = create<SkillState>()((set, get) => ({
  enabledSkillIds: [],
  loadEnabledSkills: async () => {
    try {
      const { data } = await cloudClient.userAllSkillsQuery();
      if (Array.isArray(data?.data)) {
        set({ enabledSkillIds: data.data });
        await pageStore.set("enabledSkillIds", data.data);
        return;
      }
    } catch (e) {
      console.error("加载已启用技能失败:", e);
    }
    set({ enabledSkillIds: await storedIds() });
  },
  enableSkill: (id) => switchSkill(id, true, () => get().enabledSkillIds, (ids) => set({ enabledSkillIds: ids })),
  disableSkill: (id) => switchSkill(id, false, () => get().enabledSkillIds, (ids) => set({ enabledSkillIds: ids })),
}));
