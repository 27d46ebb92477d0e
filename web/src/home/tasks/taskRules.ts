// The scheduled task as the page edits it, and the rules of its list and dialog.

export type TaskType = "agent" | "text";
export type PeriodType = "daily" | "workday" | "weekend" | "custom";
export type Weekday = "mon" | "tue" | "wed" | "thu" | "fri" | "sat" | "sun";

export interface TaskPeriod {
  type: PeriodType | string;
  hours: number[];
  minutes: number[];
  weekdays: (Weekday | string)[];
}

export interface CronTask {
  id?: string;
  name: string;
  enabled: boolean;
  task_type: TaskType | string;
  prompt: string;
  icon: string;
  period: TaskPeriod;
  channel: string;
  state?: unknown;
  [key: string]: unknown;
}

export interface TaskTemplate {
  id?: unknown;
  taskName?: string;
  taskType?: string;
  prompt?: string;
  icon?: string;
  description?: string;
  repeatCycle?: string;
  hours?: unknown;
  minutes?: unknown;
  weekdays?: unknown;
}

export const PERIOD_LABELS: Record<PeriodType, string> = {
  daily: "每天",
  workday: "工作日",
  weekend: "周末",
  custom: "自定义",
};

export const WEEKDAYS: { key: Weekday; label: string }[] = [
  { key: "mon", label: "周一" },
  { key: "tue", label: "周二" },
  { key: "wed", label: "周三" },
  { key: "thu", label: "周四" },
  { key: "fri", label: "周五" },
  { key: "sat", label: "周六" },
  { key: "sun", label: "周日" },
];

export function newTask(): CronTask {
  return {
    name: "",
    enabled: true,
    task_type: "agent",
    prompt: "",
    icon: "",
    period: { type: "daily", hours: [9], minutes: [0], weekdays: ["mon"] },
    channel: "console",
  };
}

const two = (n: number) => String(n).padStart(2, "0");

function cycleLabel(period: TaskPeriod | undefined): string {
  const type = period?.type ?? "daily";
  if (type === "custom") {
    const labels = (period?.weekdays ?? [])
      .map((d) => WEEKDAYS.find((w) => w.key === d)?.label)
      .filter((l): l is string => Boolean(l));
    return labels.length ? labels.join("、") : PERIOD_LABELS.custom;
  }
  return PERIOD_LABELS[type as PeriodType] ?? String(type);
}

/** "每天 09:00 18:30 自动执行": the cycle, every hour (outer) with every minute, then the ending. */
export function describeTask(task: Pick<CronTask, "period">): string {
  const times: string[] = [];
  for (const h of task.period?.hours ?? []) for (const m of task.period?.minutes ?? []) times.push(`${two(h)}:${two(m)}`);
  return [cycleLabel(task.period), ...times, "自动执行"].join(" ");
}

// Template hours and minutes may come as texts ("9"), single values or lists;
// what is not a whole number in range is dropped rather than sent on.
function numbers(value: unknown, max: number): number[] {
  const list = Array.isArray(value) ? value : value === undefined || value === null || value === "" ? [] : [value];
  const out: number[] = [];
  for (const v of list) {
    const parts = typeof v === "string" ? v.split(",") : [v];
    for (const p of parts) {
      const n = typeof p === "number" ? p : typeof p === "string" && p.trim() !== "" ? Number(p.trim()) : NaN;
      if (Number.isInteger(n) && n >= 0 && n <= max && !out.includes(n)) out.push(n);
    }
  }
  return out;
}

/** A chosen template as a new task; hours or minutes it does not give validly keep the new task's. */
export function taskFromTemplate(t: TaskTemplate): CronTask {
  const defaults = newTask().period;
  const hours = numbers(t.hours, 23);
  const minutes = numbers(t.minutes, 59);
  return {
    name: t.taskName ?? "",
    enabled: true,
    task_type: t.taskType || "agent",
    prompt: t.prompt ?? "",
    icon: t.icon ?? "",
    period: {
      type: t.repeatCycle || "daily",
      hours: hours.length ? hours : defaults.hours,
      minutes: minutes.length ? minutes : defaults.minutes,
      weekdays: Array.isArray(t.weekdays) ? (t.weekdays as unknown[]).map(String) : [],
    },
    channel: "console",
  };
}

export type PeriodField = "hours" | "minutes" | "weekdays";

/**
 * What keeps a period from ever running, field by field: a task needs an
 * hour and a minute, and a "custom" one a weekday as well.
 */
export function periodProblems(period: Pick<TaskPeriod, "type" | "hours" | "minutes" | "weekdays">): Partial<Record<PeriodField, string>> {
  const out: Partial<Record<PeriodField, string>> = {};
  if (!period.hours.some((h) => Number.isInteger(h))) out.hours = "请至少选择一个小时";
  if (!period.minutes.some((m) => Number.isInteger(m))) out.minutes = "请至少选择一个分钟";
  if (period.type === "custom" && !period.weekdays.some((d) => WEEKDAYS.some((w) => w.key === d))) out.weekdays = "请至少选择一天";
  return out;
}

/** The task as the dialog edits it: the service's run state is not the user's to edit. */
export function taskForDialog(task: CronTask): CronTask {
  const { state: _state, ...rest } = task;
  void _state;
  return rest as CronTask;
}

/**
 * The body the service takes for a task: it refuses its own `id` and `state`
 * in the body (the id travels in the path).
 */
export function taskBody(task: CronTask): Omit<CronTask, "id" | "state"> {
  const { id: _id, state: _state, ...rest } = task;
  void _id;
  void _state;
  return rest;
}

/** The values a select of a list may offer: its own, and none chosen by another select of that list. */
export function selectOptions(all: readonly number[], chosen: readonly (number | undefined)[], index: number): number[] {
  const taken = new Set(chosen.filter((v, i) => i !== index && v !== undefined));
  return all.filter((v) => !taken.has(v));
}

export const HOURS = Array.from({ length: 24 }, (_, i) => i);
export const MINUTES = Array.from({ length: 60 }, (_, i) => i);
export const hourLabel = (h: number) => `${two(h)} 时`;
export const minuteLabel = (m: number) => `${two(m)} 分`;

/** The agent service's error detail, when it gave one as text. */
export function errorDetail(e: unknown): string | undefined {
  const detail = (e as { detail?: unknown } | null)?.detail;
  if (typeof detail === "string" && detail) return detail;
  if (detail !== undefined && detail !== null) return JSON.stringify(detail);
  return undefined;
}
