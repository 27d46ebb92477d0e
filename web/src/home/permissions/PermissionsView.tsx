// "权限管理": the safety rules of the agent, filtered by risk, each with its
// switch; switching a dangerous one on asks first.
import { App, Button, Switch, Tag } from "antd";
import { useEffect, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { useSafeStore, type RiskLevel, type SecurityRule } from "../../stores/useSafeStore";
import { LEVEL_LABELS, needsConfirmation, toRuleRows } from "./ruleRows";

const LEVEL_COLORS: Record<RiskLevel, string> = { extreme: "red", high: "volcano", medium: "gold", low: "blue" };
const FILTERS: ("all" | RiskLevel)[] = ["all", "extreme", "high", "medium", "low"];

async function loadRules(): Promise<void> {
  const safe = useSafeStore.getState();
  try {
    const { data: chosen } = await cloudClient.userAllRulesQuery();
    const enabledIds = Array.isArray(chosen?.data) ? chosen.data.map(String) : [];
    const { data } = await cloudClient.securityRulesPage({ body: { pageSize: 1000, pageIndex: 1 } });
    const records = data?.data?.records;
    if (Array.isArray(records)) useSafeStore.setState({ securityItems: toRuleRows(records, enabledIds) });
    else {
      console.warn("API 返回数据为空，使用本地数据");
      await safe.loadSecurityItems();
    }
  } catch (e) {
    console.error("获取安全规则列表失败:", e);
    await safe.loadSecurityItems();
  }
}

export function PermissionsView() {
  const { modal, message } = App.useApp();
  const items = useSafeStore((s) => s.securityItems);
  const [filter, setFilter] = useState<"all" | RiskLevel>("all");
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    void loadRules();
  }, []);

  const counts = useSafeStore.getState().getRiskLevelCounts();
  const shown = filter === "all" ? items : items.filter((r) => r.riskLevel === filter);

  const apply = async (rule: SecurityRule, on: boolean, confirmed: boolean) => {
    setBusy(rule.id);
    try {
      await useSafeStore.getState().toggleSecurityItem(rule.id, on);
      if (confirmed) message.warning("高风险权限已开启，请谨慎使用");
      else message.success(on ? "权限已开启" : "权限已关闭");
    } catch {
      message.error(on ? "启用权限失败" : "关闭权限失败");
    } finally {
      setBusy(null);
    }
  };

  // One switch at a time: each rewrites the agent's whole safety skill.
  const onSwitch = (rule: SecurityRule, on: boolean) => {
    if (busy !== null) return;
    if (!needsConfirmation(rule, on)) return void apply(rule, on, false);
    modal.confirm({
      title: "高风险操作警告",
      width: 480,
      content: (
        <div className="home-risk-warning" id="risk-warning">
          <p>{`您即将开启【${rule.title}】权限。此操作具有极高风险，可能导致：`}</p>
          <ul>
            <li>系统崩溃，无法正常启动</li>
            <li>重要数据永久丢失</li>
            <li>设备变砖，需要重装系统</li>
          </ul>
          <p>建议：除非您完全理解此操作的后果，否则请不要继续。</p>
        </div>
      ),
      okText: "我了解风险，继续",
      okButtonProps: { danger: true, id: "risk-confirm" },
      cancelText: "取消",
      cancelButtonProps: { id: "risk-cancel" },
      onOk: () => apply(rule, true, true),
    });
  };

  return (
    <div className="home-page" id="permissions-view">
      <div className="home-page-inner">
        <h1 className="home-page-title">权限管理</h1>
        <p className="home-page-note">开启高风险系统操作的控制开关后，AI 智能体将被允许执行对应的操作指令，建议谨慎开启。</p>
        <div className="home-filters" id="permission-filters">
          {FILTERS.map((f) => (
            <Button key={f} data-filter={f} type={filter === f ? "primary" : "default"} shape="round" onClick={() => setFilter(f)}>
              {f === "all" ? "全部" : `${LEVEL_LABELS[f]}(${counts[f]})`}
            </Button>
          ))}
        </div>
        <div className="home-card" id="permission-rules">
          {shown.map((rule) => (
            <div className="home-rule" key={rule.id} data-rule={rule.id}>
              <div className="home-rule-body">
                <div className="home-rule-title">
                  {rule.title}
                  <Tag color={LEVEL_COLORS[rule.riskLevel]}>{LEVEL_LABELS[rule.riskLevel]}</Tag>
                </div>
                {rule.command !== rule.id && <div className="home-rule-command">{rule.command}</div>}
                {rule.description && <div className="home-rule-description">{rule.description}</div>}
              </div>
              <Switch
                checked={rule.enabled}
                loading={busy === rule.id}
                disabled={busy !== null}
                onChange={(on) => onSwitch(rule, on)}
              />
            </div>
          ))}
          {shown.length === 0 && <div className="home-empty">暂无规则</div>}
        </div>
      </div>
    </div>
  );
}
