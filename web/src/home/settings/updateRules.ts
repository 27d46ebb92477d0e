// What the update dialog shows for a download percentage. The application
// sends whole percentages; a server that sends more than it announced, or
// announces nothing, yields numbers above 100, which mean the file is there.

export interface UpdateRecord {
  version?: string;
  notes?: string;
  show_dot?: boolean;
  [key: string]: unknown;
}

export const DEFAULT_NOTES = ["更新内容：", "1. 新增智能对话功能", "2. 优化界面交互体验", "3. 修复已知问题"];

export function progressView(progress: unknown): { percent: number; text: string } {
  const n = typeof progress === "number" && Number.isFinite(progress) ? progress : 0;
  const percent = Math.min(100, Math.max(0, Math.trunc(n)));
  return { percent, text: percent >= 100 ? "下载完成" : "正在下载..." };
}

/** The record the store holds under `update_info`, or nothing for any other value. */
export function updateRecord(stored: unknown): UpdateRecord | undefined {
  return typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as UpdateRecord) : undefined;
}

/** The dot flag: the record's `show_dot` when it is true, else off. */
export const showsDot = (record: UpdateRecord | undefined) => record?.show_dot === true;

/** The notes as lines; the fixed four when the record has none. */
export function noteLines(record: UpdateRecord | undefined): string[] {
  const notes = record?.notes;
  return typeof notes === "string" && notes !== "" ? notes.split("\n") : DEFAULT_NOTES;
}

/** The text of a failed check: the command's own, else the fixed sentence. */
export function checkFailureText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text || "检查更新失败，请稍后重试";
}

/** A failed switch shows an exception's own message, anything else the fixed sentence. */
export function switchFailureText(error: unknown): string {
  return error instanceof Error && error.message ? error.message : "切换自动启动失败，请稍后重试";
}
