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

  const initSkills = useCallback(async () => {
    if (initialised.current) return;
    try {
      // Marked before the installations start: a later run in this view
      // installs nothing, even after failures.
      initialised.current = true;
      const { installed } = await installMissingSkills();
      if (installed > 0) {
        try {
          setSkills(await zoduzApi.listSkills());
        } catch {
          console.error("刷新技能列表失败");
        }
        console.log(`成功初始化 ${installed} 个技能`);
      }
    } catch (e) {
      console.error("初始化技能失败:", e);
      initialised.current = true;
    }
  }, []);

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

  const toggleEnabled = useCallback(async (skill: InstalledSkill): Promise<boolean> => {
    try {
      if (skill.enabled) await zoduzApi.disableSkill(skill.name);
      else await zoduzApi.enableSkill(skill.name);
      setSkills((list) => list.map((s) => (s.name === skill.name ? { ...s, enabled: !s.enabled } : s)));
      return true;
    } catch (e) {
      console.error("Failed to toggle skill", e);
      notice("error", "Operation failed");
      return false;
    }
  }, []);

  return { skills, loading, initSkills, importFromHub, toggleEnabled, reload };
}
