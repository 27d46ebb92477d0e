// Safety-rule rows from the cloud's rule page and the user's enabled ids.
import type { RiskLevel, SecurityRule } from "../../stores/securityRules";

const LEVELS: Readonly<Record<string, RiskLevel>> = { 极高: "extreme", 高: "high", 中: "medium", 低: "low" };

export const LEVEL_LABELS: Readonly<Record<RiskLevel, string>> = {
  extreme: "极高风险",
  high: "高风险",
  medium: "中风险",
  low: "低风险",
};

/** The row of one record, or nothing for a record without an id or with an unknown level. */
export function toRuleRow(record: Record<string, unknown>, enabledIds: readonly string[]): SecurityRule | null {
  const id = typeof record.cmdId === "string" || typeof record.cmdId === "number" ? String(record.cmdId) : "";
  const ext = (record.securityRuleExtDTO ?? {}) as Record<string, unknown>;
  const riskLevel = LEVELS[String(ext.riskLevel)];
  if (!id || !riskLevel) return null;
  return {
    id,
    title: typeof record.cmdName === "string" && record.cmdName ? record.cmdName : id,
    command: id,
    description: typeof record.description === "string" ? record.description : "",
    riskLevel,
    enabled: enabledIds.length > 0 ? enabledIds.includes(id) : ext.defaultStatus === "ON",
  };
}

export function toRuleRows(records: readonly unknown[], enabledIds: readonly string[]): SecurityRule[] {
  return records
    .map((r) => (typeof r === "object" && r !== null ? toRuleRow(r as Record<string, unknown>, enabledIds) : null))
    .filter((r): r is SecurityRule => r !== null);
}

/** Switching these on asks first. */
export const needsConfirmation = (rule: SecurityRule, on: boolean) => on && (rule.riskLevel === "extreme" || rule.riskLevel === "high");
