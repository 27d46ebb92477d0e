// The activity list "治国动态": entries in the page, rows in the view, and
// the coalesced save of the whole list.
import { fitForSave } from "./fit";
import { adoptPersisted, MAX_DYNAMICS_LOG, localDate, localTime, pushCapped, type ActivityEntry } from "./rules";
import { SAVE_BODY_BUDGET, type OfficeServer } from "./server";

const PLACEHOLDER = ["百官已列队恭候，", "奏章都堆成山啦，", "快来执掌roza，", "体验一把当皇上的快乐！"];
const SAVE_DELAY_MS = 500;
/** Texts of an entry that are cut, in turn, when the entry alone is too large to save. */
const CUT_FIELDS = ["what", "who"];

/**
 * The list as it can be saved: within the office server's body limit (a
 * status detail or an instruction may be long).
 */
export const fitEntries = (entries: ActivityEntry[]) => fitForSave(entries, SAVE_BODY_BUDGET, CUT_FIELDS);

export class DynamicsList {
  entries: ActivityEntry[] = [];
  private saveTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly view: HTMLElement,
    private readonly server: OfficeServer,
    /** False until the stored list was loaded: saving before would replace it. */
    private readonly canSave: () => boolean,
  ) {}

  add(who: string, what: string, now = new Date()): void {
    const entry = { date: localDate(now), time: localTime(now), who, what };
    pushCapped(this.entries, entry, MAX_DYNAMICS_LOG);
    this.entries = fitEntries(this.entries);
    this.view.querySelectorAll(".placeholder").forEach((row) => row.remove());
    // The row shows the entry as kept, which a text too long to save was cut in.
    this.view.append(row(this.entries.at(-1) ?? entry));
    // The view keeps no more rows than the list has entries.
    while (this.view.childElementCount > this.entries.length) this.view.firstElementChild?.remove();
    this.scrollToEnd();
    this.scheduleSave();
  }

  /**
   * Takes the stored list at load: its entries come first and the entries
   * of this load follow; those are saved now that the stored ones are known.
   */
  adopt(stored: unknown): void {
    const local = this.entries;
    this.entries = fitEntries(adoptPersisted(local, stored, MAX_DYNAMICS_LOG));
    if (this.entries !== local) this.render();
    if (local.length > 0) this.scheduleSave();
  }

  /** Replaces the whole view by the list (or the placeholder lines). */
  render(): void {
    if (this.entries.length === 0) {
      this.view.replaceChildren(
        ...PLACEHOLDER.map((line) => {
          const el = document.createElement("div");
          el.className = "dynamics-row placeholder";
          el.textContent = line;
          return el;
        }),
      );
    } else {
      this.view.replaceChildren(...this.entries.map((e) => row(e)));
    }
    this.scrollToEnd();
  }

  private scheduleSave(): void {
    if (this.saveTimer !== null || !this.canSave()) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.server
        .saveList("/api/dynamics", this.entries)
        .catch((e: unknown) => console.error("[Office] 保存治国动态失败:", e));
    }, SAVE_DELAY_MS);
  }

  private scrollToEnd(): void {
    requestAnimationFrame(() => (this.view.scrollTop = this.view.scrollHeight));
  }
}

function row(stored: unknown): HTMLElement {
  // The office server keeps whatever list it was given: an element that is
  // no record is a row without parts, not the end of the whole list's drawing.
  const entry: Partial<ActivityEntry> = typeof stored === "object" && stored !== null ? stored : {};
  const el = document.createElement("div");
  el.className = "dynamics-row";
  const part = (cls: string, text: string) => {
    const span = document.createElement("span");
    span.className = cls;
    span.textContent = text;
    return span;
  };
  const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
  if (entry.time) el.append(part("time", text(entry.time)));
  el.append(part("who", `[${text(entry.who)}]`), part("what", text(entry.what)));
  return el;
}
