// The task dialog's emoji catalogue: cut at build time from the emoji data
// set's Chinese locale down to what the picker shows (the character, its
// label, its category), in the category order the picker binds.

/** The picker's categories, in display order; the data set's ten groups, in its own order. */
export const EMOJI_CATEGORIES = [
  "笑脸",
  "人体",
  "组件",
  "野生动物",
  "食物飲料",
  "旅遊地點",
  "个人活动",
  "物件",
  "人的符号",
  "旗帜",
] as const;

export interface EmojiRecord {
  group?: number;
  label?: string;
  unicode?: string;
  order?: number;
}

export interface EmojiGroupName {
  key: string;
  message: string;
  order: number;
}

export interface EmojiOption {
  emoji: string;
  label: string;
}

export interface EmojiCategory {
  label: string;
  emojis: EmojiOption[];
}

/**
 * One category per group of the data set, in the picker's order. Records
 * outside the ten groups (the bare regional letters) and skin-tone variants
 * are left out. Throws when the data set's group names are not the picker's,
 * so a data update that moves a group fails the build instead of the picker.
 */
export function subsetEmoji(records: readonly EmojiRecord[], groups: readonly EmojiGroupName[]): EmojiCategory[] {
  const byOrder = [...groups].sort((a, b) => a.order - b.order).map((g) => g.message);
  if (byOrder.length !== EMOJI_CATEGORIES.length || byOrder.some((name, i) => name !== EMOJI_CATEGORIES[i]))
    throw new Error(`emoji groups are not the picker's categories: ${byOrder.join(", ")}`);
  const categories: EmojiCategory[] = EMOJI_CATEGORIES.map((label) => ({ label, emojis: [] }));
  const sorted = [...records].sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
  for (const r of sorted) {
    if (typeof r.group !== "number" || !categories[r.group] || !r.unicode || !r.label) continue;
    categories[r.group].emojis.push({ emoji: r.unicode, label: r.label });
  }
  return categories;
}

/** The search of the picker: the label holds the trimmed query, ignoring case; a blank query keeps all. */
export function emojiMatches(option: EmojiOption, query: string): boolean {
  const q = query.trim().toLowerCase();
  return q === "" || option.label.toLowerCase().includes(q);
}
