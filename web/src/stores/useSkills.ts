// The agent service's installed skills, as a view uses them, and the
// installation of enabled skills the service lacks.
import { useCallback, useEffect, useRef, useState } from "react";

import { cloudClient } from "../services/cloudClient";
import { notice } from "../services/notice";
import { zoduzApi, type InstalledSkill } from "../services/zoduz";
import { useSkillStore } from "./useSkillStore";

/** Installs the enabled skills that are not installed; the number installed. */
export async function installMissingSkills(): Promise<{ installed: number; attempted: boolean }> {
  const store = useSkillStore.getState();
  await store.loadEnabledSkills();
  const enabled = useSkillStore.getState().enabledSkillIds;
  if (enabled.length === 0) return { installed: 0, attempted: false };
  const names = new Set((await zoduzApi.listSkills()).map((s) => s.name));
  const { data } = await cloudClient.skillsPage({ body: { pageSize: 1000, pageIndex: 1 } });
  const records = data?.data?.records;
  if (!records) return { installed: 0, attempted: false };
  const missing = records.filter(
    (r) => enabled.includes(r.skillId) && !names.has(r.skillId) && r.skillsExtDTO?.dataUrl,
  );
  if (missing.length === 0) return { installed: 0, attempted: false };
  console.log(`发现 ${missing.length} 个缺失的技能，开始初始化...`);
  const results = await Promise.all(
    missing.map(async (r) => {
      try {
        const reply = await zoduzApi.installHubSkill({ bundle_url: r.skillsExtDTO!.dataUrl!, enable: true, overwrite: false });
        if (reply?.installed) {
          console.log(`成功导入并启用技能: ${reply.name ?? r.skillId}`);
          return 1;
        }
      } catch (e) {
        console.error(`导入技能 ${r.skillId} 失败:`, e);
      }
      return 0;
    }),
  );
  return { installed: results.reduce<number>((a, b) => a + b, 0), attempted: true };
}

/**
 * initSkills with its initialised flag: it installs at most once for as long
 * as the returned function is used. The flag is set before the installations
 * start, so a later run installs nothing even after failures.
 */
export function createSkillInit(afterInstall: () => Promise<void> = async () => undefined): () => Promise<void> {
  let initialised = false;
  return async () => {
    if (initialised) return;
    try {
      initialised = true;
      const { installed } = await installMissingSkills();
      if (installed > 0) {
        try {
          await afterInstall();
        } catch {
          console.error("刷新技能列表失败");
        }
        console.log(`成功初始化 ${installed} 个技能`);
      }
    } catch (e) {
      console.error("初始化技能失败:", e);
    }
  };
}

export function useSkills() {
  const [skills, setSkills] = useState<InstalledSkill[]>([]);
  const [loading, setLoading] = useState(false);
  const initialised = useRef(false);

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      setSkills(await zoduzApi.listSkills());
    } catch (e) {
      console.error("Failed to load skills", e);
      notice("error", "Failed to load skills");
    } finally {
      setLoading(false);
    }
  }, []);

  const [runInit] = useState(() => createSkillInit(async () => setSkills(await zoduzApi.listSkills())));
  const initSkills = useCallback(async () => {
    initialised.current = true;
    await runInit();
  }, [runInit]);

  useEffect(() => {
    void reload();
  }, [reload]);

  useEffect(() => {
    if (loading || initialised.current) return;
    const timer = setTimeout(() => void initSkills(), 1000);
    return () => clearTimeout(timer);
  }, [loading, initSkills]);

  const importFromHub = useCallback(
    async (url: string, afterInstall?: () => void | Promise<void>): Promise<boolean> => {
      const u = url.trim();
      if (!u) {
        notice("warning", "Please provide a hub skill URL");
        return false;
      }
      if (!/^https?:\/\//.test(u)) {
        notice("warning", "Please enter a valid URL starting with http:// or https://");
        return false;
      }
      try {
        const reply = await zoduzApi.installHubSkill({ bundle_url: u, enable: true, overwrite: false });
        await afterInstall?.();
        if (reply?.installed) {
          notice("success", `Imported skill: ${reply.name ?? ""}`);
          await reload();
          return true;
        }
        return false;
      } catch (e) {
        console.error("Failed to import skill from hub", e);
        return false;
      }
    },
    [reload],
  );

  // The target state is the opposite of what the caller saw, and it is set
  // as such: two runs for the same stale row both end enabled (or both
  // disabled) instead of flipping the entry back.
  const toggleEnabled = useCallback(async (skill: InstalledSkill): Promise<boolean> => {
    const enabled = !skill.enabled;
    try {
      if (enabled) await zoduzApi.enableSkill(skill.name);
      else await zoduzApi.disableSkill(skill.name);
      setSkills((list) => list.map((s) => (s.name === skill.name ? { ...s, enabled } : s)));
      return true;
    } catch (e) {
      console.error("Failed to toggle skill", e);
      notice("error", "Operation failed");
      return false;
    }
  }, []);

  return { skills, loading, initSkills, importFromHub, toggleEnabled, reload };
}
