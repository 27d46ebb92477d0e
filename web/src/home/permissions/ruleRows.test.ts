import { describe, expect, it } from "vitest";

import { useSafeStore } from "../../stores/useSafeStore";
import { needsConfirmation, toRuleRows } from "./ruleRows";

const record = (cmdId: unknown, riskLevel: unknown, extra: Record<string, unknown> = {}) => ({
  cmdId,
  cmdName: `规则${String(cmdId)}`,
  securityRuleExtDTO: { riskLevel, defaultStatus: "ON" },
  ...extra,
});

describe("safety-rule rows", () => {
  it("maps the levels and drops records without an id or with another level", () => {
    const rows = toRuleRows(
      [record("1", "极高"), record("2", "高"), record("3", "中"), record("4", "低"), record("", "高"), record("6", "严重"), record(undefined, "低"), null],
      [],
    );
    expect(rows.map((r) => [r.id, r.riskLevel])).toEqual([
      ["1", "extreme"],
      ["2", "high"],
      ["3", "medium"],
      ["4", "low"],
    ]);
    expect(rows[0]).toEqual({ id: "1", title: "规则1", command: "1", description: "", riskLevel: "extreme", enabled: true });
  });

  const enabled = [
    { ids: [], defaultStatus: "ON", enabled: true },
    { ids: [], defaultStatus: "OFF", enabled: false },
    { ids: ["9"], defaultStatus: "ON", enabled: false },
    { ids: ["1"], defaultStatus: "OFF", enabled: true },
  ];
  for (const c of enabled)
    it(`is on with ids ${JSON.stringify(c.ids)} and default ${c.defaultStatus}: ${c.enabled}`, () => {
      const [row] = toRuleRows([{ cmdId: "1", securityRuleExtDTO: { riskLevel: "低", defaultStatus: c.defaultStatus } }], c.ids);
      expect(row.enabled).toBe(c.enabled);
      expect(row.title).toBe("1");
    });

  it("counts the rows per level and asks before switching on a high or extreme one", () => {
    const rows = toRuleRows([record("1", "极高"), record("2", "极高"), record("3", "高"), record("4", "低")], []);
    useSafeStore.setState({ securityItems: rows });
    expect(useSafeStore.getState().getRiskLevelCounts()).toEqual({ extreme: 2, high: 1, medium: 0, low: 1 });
    expect(rows.map((r) => needsConfirmation(r, true))).toEqual([true, true, true, false]);
    expect(rows.map((r) => needsConfirmation(r, false))).toEqual([false, false, false, false]);
  });
});
