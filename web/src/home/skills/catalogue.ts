// The skill catalogue as the skills view shows it: rows from the cloud's
// records, the platform rule, the split into installed and recommended, the
// search.

export interface SkillRow {
  id: string;
  icon: string;
  title: string;
  description: string;
  enabled: boolean;
  platforms: string[] | undefined;
  url: string | undefined;
  isNeedApiKey: boolean | undefined;
}

const text = (v: unknown) => (typeof v === "string" ? v : undefined);

export function toSkillRow(record: Record<string, unknown>, enabledIds: readonly string[]): SkillRow {
  const ext = (record.skillsExtDTO ?? {}) as Record<string, unknown>;
  const id = text(record.skillId) ?? "";
  return {
    id,
    icon: text(record.icon) || "🔧",
    title: text(record.title) ?? text(record.skillName) ?? text(record.name) ?? id,
    description: text(record.description) ?? "",
    enabled: enabledIds.includes(id),
    platforms: Array.isArray(ext.platforms) ? ext.platforms.map(String) : undefined,
    url: text(ext.dataUrl) || undefined,
    isNeedApiKey: typeof ext.isNeedApiKey === "boolean" ? ext.isNeedApiKey : undefined,
  };
}

/** Rows for every platform, Windows rows on "windows"; elsewhere the Mac rows, and on "linux" the Linux ones too. */
export function keepsForPlatform(row: SkillRow, platform: string): boolean {
  const p = row.platforms;
  if (!p || p.length === 0) return true;
  if (platform === "windows") return p.includes("Windows");
  if (p.includes("macOS") || p.includes("Mac")) return true;
  return platform === "linux" && p.includes("Linux");
}

export function splitCatalogue(rows: readonly SkillRow[], installedNames: ReadonlySet<string>) {
  return {
    installed: rows.filter((r) => installedNames.has(r.id)),
    recommended: rows.filter((r) => !installedNames.has(r.id)),
  };
}

export function searchRows(rows: readonly SkillRow[], query: string): SkillRow[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...rows];
  return rows.filter((r) => r.title.toLowerCase().includes(q) || r.description.toLowerCase().includes(q));
}
