// "技能配置": the cloud's skill catalogue split into the skills the agent
// service has ("已安装", with their switches) and the ones it could add ("推荐").
import { PlusOutlined, SearchOutlined } from "@ant-design/icons";
import { App, Button, Input, Spin, Switch } from "antd";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { os } from "../../shell";
import { cloudClient } from "../../services/cloudClient";
import { useSkills } from "../../stores/useSkills";
import { useSkillStore } from "../../stores/useSkillStore";
import { keepsForPlatform, searchRows, splitCatalogue, toSkillRow, type SkillRow } from "./catalogue";

const NOTICE_KEY = "skill-switch";
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function SkillCard({ row, children }: { row: SkillRow; children: ReactNode }) {
  return (
    <div className="home-skill" data-skill={row.id}>
      <div className="home-skill-icon">{row.icon}</div>
      <div className="home-skill-body">
        <div className="home-skill-title">{row.title}</div>
        <div className="home-skill-description">{row.description}</div>
      </div>
      {children}
    </div>
  );
}

export function SkillsView() {
  const { message } = App.useApp();
  const { skills, loading: hookLoading, importFromHub, toggleEnabled } = useSkills();
  const [rows, setRows] = useState<SkillRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [query, setQuery] = useState("");
  const [adding, setAdding] = useState<string | null>(null);
  // Rows whose switch is being applied: a second click meanwhile would send
  // the same change again from the same stale row.
  const [switching, setSwitching] = useState<ReadonlySet<string>>(new Set());
  const busyRows = useRef(new Set<string>());

  const names = useMemo(() => new Set(skills.map((s) => s.name)), [skills]);
  const namesKey = [...names].sort().join("\n");

  useEffect(() => {
    void useSkillStore.getState().loadEnabledSkills();
  }, []);

  useEffect(() => {
    let gone = false;
    setLoading(true);
    void (async () => {
      try {
        const platform = await os.platform().catch(() => "");
        await useSkillStore.getState().loadEnabledSkills();
        const enabledIds = useSkillStore.getState().enabledSkillIds;
        if (hookLoading) return;
        const { data } = await cloudClient.skillsPage({ body: { pageSize: 1000, pageIndex: 1 } });
        const records = (data?.data?.records ?? []) as Record<string, unknown>[];
        if (gone) return;
        setRows(records.map((r) => toSkillRow(r, enabledIds)).filter((r) => keepsForPlatform(r, platform)));
        setLoading(false);
      } catch (e) {
        console.error("获取技能列表失败:", e);
        if (gone) return;
        message.error("获取技能列表失败");
        setLoading(false);
      }
    })();
    return () => {
      gone = true;
    };
    // Recomputed when the installed names or the hook's loading flag change.
  }, [namesKey, hookLoading]);

  const { installed, recommended } = useMemo(() => {
    const split = splitCatalogue(rows, names);
    return { installed: searchRows(split.installed, query), recommended: searchRows(split.recommended, query) };
  }, [rows, names, query]);

  const switchSkill = async (row: SkillRow, on: boolean) => {
    if (busyRows.current.has(row.id)) return;
    busyRows.current.add(row.id);
    setSwitching(new Set(busyRows.current));
    message.open({ key: NOTICE_KEY, type: "loading", content: on ? "正在启用技能..." : "正在禁用技能...", duration: 0 });
    try {
      const store = useSkillStore.getState();
      await (on ? store.enableSkill(row.id) : store.disableSkill(row.id));
      const service = skills.find((s) => s.name === row.id);
      if (service && service.enabled !== on) await toggleEnabled(service);
      setRows((list) => list.map((r) => (r.id === row.id ? { ...r, enabled: on } : r)));
      message.open({ key: NOTICE_KEY, type: "success", content: on ? "技能启用成功" : "技能禁用成功" });
    } catch (e) {
      message.open({ key: NOTICE_KEY, type: "error", content: `${on ? "启用技能失败: " : "禁用技能失败: "}${errorText(e)}` });
    } finally {
      busyRows.current.delete(row.id);
      setSwitching(new Set(busyRows.current));
    }
  };

  const add = async (row: SkillRow) => {
    if (!row.url) return;
    setAdding(row.id);
    try {
      await importFromHub(row.url, () => useSkillStore.getState().enableSkill(row.id));
    } finally {
      setAdding(null);
    }
  };

  const empty = (
    <div className="home-empty">{loading ? "加载中..." : query.trim() ? "未找到匹配的技能" : "暂无技能"}</div>
  );

  return (
    <div className="home-page" id="skills-view">
      <div className="home-page-inner">
        <h1 className="home-page-title">技能配置</h1>
        <div className="home-toolbar">
          <Input
            id="skills-search"
            allowClear
            prefix={<SearchOutlined />}
            placeholder="搜索和发现技能"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        <Spin spinning={loading}>
          <div className="home-card-heading">已安装</div>
          <div className="home-skill-grid" id="skills-installed">
            {installed.map((row) => (
              <SkillCard key={row.id} row={row}>
                <Switch
                  checked={row.enabled}
                  loading={switching.has(row.id)}
                  onChange={(on) => void switchSkill(row, on)}
                />
              </SkillCard>
            ))}
          </div>
          {installed.length === 0 && empty}
          <div className="home-card-heading">推荐</div>
          <div className="home-skill-grid" id="skills-recommended">
            {recommended.map((row) => (
              <SkillCard key={row.id} row={row}>
                {row.url && (
                  <Button
                    shape="circle"
                    icon={<PlusOutlined />}
                    aria-label="添加"
                    loading={adding === row.id}
                    onClick={() => void add(row)}
                  />
                )}
              </SkillCard>
            ))}
          </div>
          {recommended.length === 0 && empty}
        </Spin>
      </div>
    </div>
  );
}
