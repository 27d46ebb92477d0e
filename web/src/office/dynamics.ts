// The activity list "治国动态": entries in the page, rows in the view, and
// the coalesced save of the whole list.
import { adoptPersisted, MAX_DYNAMICS_LOG, localDate, localTime, pushCapped, type ActivityEntry } from "./rules";
import type { OfficeServer } from "./server";

const PLACEHOLDER = ["百官已列队恭候，", "奏章都堆成山啦，", "快来执掌roza，", "体验一把当皇上的快乐！"];
const SAVE_DELAY_MS = 500;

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
    this.view.querySelectorAll(".placeholder").forEach((row) => row.remove());
    this.view.append(row(entry));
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
    this.entries = adoptPersisted(local, stored, MAX_DYNAMICS_LOG);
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

function row(entry: Partial<ActivityEntry>): HTMLElement {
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
