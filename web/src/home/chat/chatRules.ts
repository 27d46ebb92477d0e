// The chat list's records and the rules that order, hide and convert them.
// Pure: the session manager and the views build on these.

export const LOCAL_SESSION_PREFIX = "console:user:default:";
export const NEW_TASK_NAME = "新任务";
export const DEFAULT_CHAT_NAME = "New Chat";
/** A new task whose two times lie this close together was never used. */
export const UNUSED_TASK_SPAN_MS = 2_000;

export interface ContentPart {
  type: string;
  text?: string;
  [key: string]: unknown;
}

export interface InputItem {
  role: string;
  type: string;
  content: ContentPart[];
  [key: string]: unknown;
}

export interface OutputMessage {
  id?: string;
  type?: string;
  role?: string;
  content?: unknown;
  status?: string;
  sequence_number?: number;
  [key: string]: unknown;
}

export interface RequestCard {
  input: InputItem[];
}

export interface ResponseCard {
  output: OutputMessage[];
  status: string;
  created_at: number;
  completed_at?: number;
  sequence_number?: number;
  error?: string;
}

/** One entry of the shown conversation: the user's turn or the agent's answer. */
export interface DisplayMessage {
  id: string;
  role: "user" | "assistant";
  request?: RequestCard;
  response?: ResponseCard;
  /** Loaded from the service rather than produced in this page. */
  history?: boolean;
}

export interface ChatMeta {
  created_at?: string;
  updated_at?: string;
  _sort_updated_at?: string;
  _sort_created_at?: string;
  [key: string]: unknown;
}

export interface ChatRecord {
  id: string;
  name: string;
  sessionId: string;
  userId: string;
  channel: string;
  messages: DisplayMessage[];
  meta: ChatMeta;
}

export interface ServiceChat {
  id?: string;
  name?: string;
  session_id?: string;
  user_id?: string;
  channel?: string;
  meta?: Record<string, unknown> | null;
  created_at?: string;
  updated_at?: string;
  messages?: unknown;
  [key: string]: unknown;
}

/** A chat known only to this page: its id is decimal digits. */
export function isLocalId(id: string | undefined | null): boolean {
  return typeof id === "string" && /^\d+$/.test(id);
}

export function isMissingId(id: string | undefined | null): boolean {
  return id === undefined || id === null || id === "" || id === "undefined" || id === "null";
}

export function localSessionId(id: string): string {
  return id.startsWith("console:") ? id : LOCAL_SESSION_PREFIX + id;
}

/**
 * A time as a date: a fraction longer than three digits is cut (the engine
 * refuses six) and a time without a zone is read as UTC.
 */
export function parseTime(text: unknown): number {
  if (typeof text !== "string" || text.trim() === "") return NaN;
  let t = text.trim();
  const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?(.*)$/.exec(t);
  if (m) {
    const fraction = m[2] ? m[2].slice(0, 4) : "";
    const zone = m[3];
    t = m[1] + fraction + (zone === "" ? "Z" : zone);
  }
  return Date.parse(t);
}

const firstTime = (...texts: unknown[]): number => {
  for (const t of texts) {
    const v = parseTime(t);
    if (!Number.isNaN(v)) return v;
  }
  return 0;
};

/** The sort time of a service chat: `updated_at`, else `created_at`, else 0. */
export function serviceSortTime(chat: ServiceChat): number {
  return firstTime(chat.updated_at, chat.created_at);
}

/** The chat list's order, newest first. */
export function listSortTime(chat: ChatRecord): number {
  const m = chat.meta ?? {};
  const t = firstTime(m._sort_updated_at, m.updated_at, m._sort_created_at, m.created_at);
  if (t !== 0) return t;
  return isLocalId(chat.id) ? Number(chat.id) : 0;
}

/** The text parts of a message's content joined by line breaks; a text content as it is. */
export function partsText(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((p) => p && typeof p === "object" && (p as ContentPart).type === "text")
    .map((p) => String((p as ContentPart).text ?? ""))
    .join("\n");
}

/** The service's messages of a chat as the cards the view shows. */
export function toDisplayMessages(messages: unknown, nowSeconds: number): DisplayMessage[] {
  if (!Array.isArray(messages)) return [];
  const out: DisplayMessage[] = [];
  let run: OutputMessage[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const numbers = run.map((m) => (typeof m.sequence_number === "number" ? m.sequence_number : 0));
    out.push({
      id: `response-${out.length}`,
      role: "assistant",
      history: true,
      response: {
        output: run,
        status: "completed",
        created_at: nowSeconds,
        completed_at: nowSeconds,
        sequence_number: Math.max(0, ...numbers) + 1,
      },
    });
    run = [];
  };
  for (const raw of messages) {
    if (!raw || typeof raw !== "object") continue;
    const message = raw as OutputMessage;
    if (message.role === "user") {
      flush();
      out.push({
        id: `request-${out.length}`,
        role: "user",
        history: true,
        request: {
          input: [
            {
              role: "user",
              type: "message",
              content: [{ type: "text", text: partsText(message.content), status: "created" }],
            },
          ],
        },
      });
    } else {
      const shown = message.type === "plugin_call_output" && message.role === "system" ? { ...message, role: "tool" } : message;
      run.push(shown);
    }
  }
  flush();
  return out;
}

/** A service chat as a list record (without its messages). */
export function fromServiceChat(chat: ServiceChat): ChatRecord {
  const id = String(chat.id);
  return {
    id,
    name: typeof chat.name === "string" && chat.name ? chat.name : DEFAULT_CHAT_NAME,
    sessionId: chat.session_id ?? "",
    userId: chat.user_id ?? "",
    channel: chat.channel ?? "",
    messages: [],
    meta: {
      ...(chat.meta ?? {}),
      _sort_updated_at: chat.updated_at,
      _sort_created_at: chat.created_at,
    },
  };
}

const textOr = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);

/**
 * A list record as the browser's copy holds it, made whole: what an older
 * page or a damaged copy left out or wrote in another shape gets its
 * default, so that no view that shows the list meets a field it cannot
 * read. Null for an entry without an id.
 */
export function storedRecord(value: unknown): ChatRecord | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || isMissingId(v.id)) return null;
  const meta = v.meta && typeof v.meta === "object" && !Array.isArray(v.meta) ? (v.meta as ChatMeta) : {};
  return {
    id: v.id,
    name: textOr(v.name, DEFAULT_CHAT_NAME),
    // As a chat is opened without a session of its own: a new task's, or the service's id.
    sessionId: textOr(v.sessionId, isLocalId(v.id) ? localSessionId(v.id) : v.id),
    userId: textOr(v.userId, "default"),
    channel: textOr(v.channel, "console"),
    messages: [],
    meta: { ...meta },
  };
}

/** The service's listing, cleaned and sorted newest first, as list records. */
export function serviceList(chats: unknown): ChatRecord[] {
  if (!Array.isArray(chats)) return [];
  return (chats as ServiceChat[])
    .filter((c) => c && typeof c === "object" && !isMissingId(c.id === undefined ? undefined : String(c.id)))
    .sort((a, b) => serviceSortTime(b) - serviceSortTime(a))
    .map(fromServiceChat);
}

export function withoutRepeatedIds<T extends { id: string }>(list: T[]): T[] {
  const seen = new Set<string>();
  return list.filter((c) => (seen.has(c.id) ? false : (seen.add(c.id), true)));
}

/** Local chats the service does not know yet, then the service's own. */
export function mergeLists(previous: ChatRecord[], fromService: ChatRecord[]): ChatRecord[] {
  const ids = new Set(fromService.map((c) => c.id));
  const sessions = new Set(fromService.map((c) => c.sessionId));
  const local = previous.filter((c) => isLocalId(c.id) && !ids.has(c.id) && !sessions.has(c.sessionId));
  return withoutRepeatedIds([...local, ...fromService]);
}

export function shownName(chat: ChatRecord): string {
  return chat.name?.trim() || NEW_TASK_NAME;
}

/** A new task nobody has used yet: still named "新任务", its two times close together. */
export function isUnusedTask(chat: ChatRecord): boolean {
  if (shownName(chat) !== NEW_TASK_NAME) return false;
  const updated = firstTime(chat.meta?.updated_at);
  const created = firstTime(chat.meta?.created_at);
  return Math.abs(updated - created) <= UNUSED_TASK_SPAN_MS;
}

/** The chats the navigation shows, newest first. */
export function navigationList(list: ChatRecord[]): ChatRecord[] {
  return withoutRepeatedIds(list.filter((c) => !isUnusedTask(c))).sort((a, b) => listSortTime(b) - listSortTime(a));
}

/** The confirmation text of a delete. */
export function deleteConfirmText(name: string): string {
  return `确定要删除会话"${name}"吗？此操作不可恢复。`;
}
