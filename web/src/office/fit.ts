// Keeping a saved list within the office server's body limit. Each save
// posts a whole list, and a body over the limit is refused whole: from then
// on no save would get through, so the newest entries would never be stored.

/** Marks a text that was cut short. */
export const CUT_MARK = "…";

/** The length of `text` in UTF-8 bytes (a lone surrogate counts as the three bytes of its replacement). */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}

/** The UTF-8 size of `value` as one element of a JSON array (what `JSON.stringify` writes for it there). */
const jsonSize = (value: unknown) => utf8Length(JSON.stringify(value) ?? "null");

/** The first `end` code units of `text`, one less when that would split a surrogate pair. */
export function cleanPrefix(text: string, end: number): string {
  if (end <= 0) return "";
  if (end >= text.length) return text;
  const last = text.charCodeAt(end - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? end - 1 : end);
}

/**
 * `item` with the text of `field` cut, and marked, so that the item's JSON
 * takes at most `room` bytes; null when it does not fit even with the text
 * reduced to the mark.
 */
function cutField<T extends object>(item: T, field: string, room: number): T | null {
  const text = (item as Record<string, unknown>)[field];
  if (typeof text !== "string") return null;
  const withText = (t: string) => ({ ...item, [field]: t }) as T;
  if (jsonSize(withText(CUT_MARK)) > room) return null;
  // The longest prefix that fits; the JSON size grows with the prefix. No
  // more code units fit than there are bytes of room.
  let lo = 0;
  let hi = Math.min(text.length, room);
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (jsonSize(withText(cleanPrefix(text, mid) + CUT_MARK)) <= room) lo = mid;
    else hi = mid - 1;
  }
  return withText(cleanPrefix(text, lo) + CUT_MARK);
}

/**
 * The newest entries of `list` whose JSON array takes at most `budget` bytes
 * in UTF-8, oldest first; `list` itself when it fits whole. The oldest are
 * dropped first. An entry too large on its own (while none newer is kept) has
 * its texts cut to fit, the `fields` in turn, each only as far as needed, the
 * rest of the entry kept as it is; one that still does not fit is left out.
 */
export function fitForSave<T extends object>(list: readonly T[], budget: number, fields: readonly string[]): T[] {
  const room = budget - 2; // the brackets of the array
  const kept: T[] = [];
  let used = 0;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    let item = list[i];
    let size = jsonSize(item);
    if (kept.length === 0 && size > room) {
      let cut: T | null = null;
      for (const field of fields) {
        cut = cutField(item, field, room);
        if (cut) break;
        // This field alone cannot make room: it keeps only the mark while the next one is cut.
        if (typeof (item as Record<string, unknown>)[field] === "string") item = { ...item, [field]: CUT_MARK };
      }
      if (!cut) continue;
      item = cut;
      size = jsonSize(item);
    }
    const added = size + (kept.length > 0 ? 1 : 0); // the comma before the item
    if (used + added > room) break;
    used += added;
    kept.push(item);
  }
  if (kept.length === list.length && kept.every((item, k) => item === list[list.length - 1 - k])) return list as T[];
  return kept.reverse();
}
