// The office view's rules, free of the DOM and the game engine: what a status
// reply means for the scene and the activity list, the list caps, the reply
// summary and the stage scale.
import { cleanPrefix, CUT_MARK } from "./fit";

export const MINISTRY_NAMES: Readonly<Record<string, string>> = {
  personnel: "吏部",
  revenue: "户部",
  rites: "礼部",
  war: "兵部",
  justice: "刑部",
  works: "工部",
};

/** The page's fixed order of the ministries; the index picks the figure. */
export const MINISTRIESINDEX: Readonly<Record<string, number>> = {
  personnel: 1,
  revenue: 2,
  rites: 3,
  war: 4,
  justice: 5,
  works: 6,
};

export const MINISTRY_ORDER = Object.keys(MINISTRIESINDEX).sort((a, b) => MINISTRIESINDEX[a] - MINISTRIESINDEX[b]);

export const STATES: Readonly<Record<string, string>> = {
  idle: "待命",
  writing: "整理文档",
  researching: "搜索信息",
  executing: "执行任务",
  syncing: "同步备份",
  error: "出错了",
};

export const MAX_DYNAMICS_LOG = 100;
export const MAX_CHAT_HISTORY = 50;
export const FETCH_INTERVAL = 1000;
export const SUMMARY_UNITS = 50;

const own = (table: Readonly<Record<string, unknown>>, key: string) => Object.prototype.hasOwnProperty.call(table, key);

export function isMinistry(state: string): boolean {
  return own(MINISTRIESINDEX, state);
}

/** A missing or empty state, and "idle", are idle; anything else stands for itself. */
export function normaliseState(state: unknown): string {
  return typeof state === "string" && state !== "" ? state : "idle";
}

export function displayName(state: string): string {
  return own(STATES, state) ? STATES[state] : STATES.idle;
}

export interface StatusReply {
  state?: unknown;
  detail?: unknown;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Identifies a reply for change detection: state and detail as sent. */
export function statusKey(reply: StatusReply): string {
  return `${text(reply.state)}|${text(reply.detail)}`;
}

/** Who acted and what happened, for the activity entry of a changed reply. */
export function activityFor(reply: StatusReply): { who: string; what: string } {
  const raw = text(reply.state);
  const detail = text(reply.detail);
  const who = own(MINISTRY_NAMES, raw) ? MINISTRY_NAMES[raw] : raw === "idle" ? "全朝" : raw;
  return { who, what: detail !== "" ? detail : displayName(normaliseState(reply.state)) };
}

export interface SceneState {
  /** The ministry shown lying down, or null. */
  lying: string | null;
  /** The ministry shown working, or null. */
  working: string | null;
  /** Whether the error animation plays. */
  error: boolean;
}

/**
 * The scene for a normalised state. `chosen` is the minister picked to lie
 * down during the current idle stretch (null outside it); `random` gives a
 * number in [0, 1) and is used only when a new one must be picked.
 */
export function sceneFor(state: string, chosen: string | null, random: () => number): SceneState {
  if (state === "idle") {
    const lying = chosen ?? MINISTRY_ORDER[Math.min(MINISTRY_ORDER.length - 1, Math.floor(random() * MINISTRY_ORDER.length))];
    return { lying, working: null, error: false };
  }
  return { lying: null, working: isMinistry(state) ? state : null, error: state === "error" };
}

/** Appends `item` and drops the oldest entries beyond `cap`, in place. */
export function pushCapped<T>(list: T[], item: T, cap: number): T[] {
  list.push(item);
  if (list.length > cap) list.splice(0, list.length - cap);
  return list;
}

/**
 * The activity text of a reply: its first 50 UTF-16 code units and "…" when
 * it is longer. A cut that would split a surrogate pair keeps the pair out
 * whole, so the saved text never holds half a character.
 */
export function replySummary(reply: string): string {
  return reply.length <= SUMMARY_UNITS ? reply : cleanPrefix(reply, SUMMARY_UNITS) + CUT_MARK;
}

/** The stage's scale in the frame: fit, a small overshoot, then 0.3 to 1. */
export function stageScale(frameWidth: number, frameHeight: number, stageWidth: number, stageHeight: number): number {
  const fit = Math.min(frameWidth / stageWidth, frameHeight / stageHeight, 1) + 0.012;
  return Math.min(1, Math.max(0.3, fit));
}

const two = (n: number) => String(n).padStart(2, "0");

export function localDate(now: Date): string {
  return `${String(now.getFullYear()).padStart(4, "0")}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

export function localTime(now: Date): string {
  return `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

export interface ActivityEntry {
  date: string;
  time: string;
  who: string;
  what: string;
}

export interface ChatRecord {
  question: string;
  answer: string;
  time: number;
}

/**
 * What the page keeps after loading a persisted list: the stored entries
 * followed by those this load added meanwhile, the oldest dropped beyond
 * `cap`; the page's own list when the stored one holds no entries.
 */
export function adoptPersisted<T>(current: T[], stored: unknown, cap: number): T[] {
  return Array.isArray(stored) && stored.length > 0 ? [...(stored as T[]), ...current].slice(-cap) : current;
}
