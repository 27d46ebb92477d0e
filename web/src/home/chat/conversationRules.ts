// The conversation stream's lines and chunks: which lines carry a chunk, the
// text a chunk adds, and the turn a finished chunk uploads to the chat
// history.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const field = (v: unknown, name: string): unknown => (isObj(v) ? v[name] : undefined);
const nonEmptyText = (v: unknown): v is string => typeof v === "string" && v !== "";

export type StreamLine = { kind: "skip" } | { kind: "comment"; text: string } | { kind: "chunk"; chunk: Obj } | { kind: "bad"; text: string };

/** One line of the conversation stream. */
export function readStreamLine(line: string): StreamLine {
  let text = line.trim();
  if (text === "") return { kind: "skip" };
  if (text.startsWith(":")) return { kind: "comment", text };
  if (text.startsWith("data:")) {
    text = text.slice(5).trim();
    if (text === "" || text === "[DONE]") return { kind: "skip" };
  }
  try {
    const value: unknown = JSON.parse(text);
    return isObj(value) ? { kind: "chunk", chunk: value } : { kind: "bad", text };
  } catch {
    return { kind: "bad", text };
  }
}

function partsText(value: unknown): string {
  if (!Array.isArray(value)) return "";
  return value
    .filter((p) => field(p, "type") === "text" && typeof field(p, "text") === "string")
    .map((p) => field(p, "text") as string)
    .join("\n");
}

/** The text one chunk adds to the stream's accumulated answer. */
export function chunkText(chunk: Obj): string {
  const first = Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
  const candidates = [
    chunk.agent_reply,
    field(field(first, "delta"), "content"),
    field(field(first, "message"), "content"),
    field(chunk.message, "content"),
    chunk.content,
  ];
  for (const c of candidates) if (nonEmptyText(c)) return c;
  for (const c of candidates.slice(2)) {
    const t = partsText(c);
    if (t) return t;
  }
  return "";
}

export interface TurnEntry {
  role: string;
  name?: unknown;
  content: unknown;
  reasoningContent?: unknown;
  toolCalls?: unknown;
  toolCallId?: unknown;
}

interface ToolCall {
  id: unknown;
  type: "function";
  function: { name: unknown; arguments: string };
}

function messageEntry(message: Obj): TurnEntry {
  const entry: TurnEntry = { role: String(message.role ?? ""), name: message.name, content: message.content };
  if (Array.isArray(message.content)) {
    const text: { type: "text"; text: string }[] = [];
    const thinking: string[] = [];
    const calls: ToolCall[] = [];
    for (const part of message.content) {
      const type = String(field(part, "type") ?? "");
      if (type === "text") text.push({ type: "text", text: String(field(part, "text") ?? "") });
      else if (type === "thinking") thinking.push(String(field(part, "thinking") ?? field(part, "text") ?? ""));
      else if (type.includes("tool")) {
        const args = field(part, "raw_input") ?? field(part, "input");
        calls.push({
          id: field(part, "id"),
          type: "function",
          function: { name: field(part, "name"), arguments: typeof args === "string" ? args : JSON.stringify(args ?? null) },
        });
      }
    }
    entry.content = text;
    if (thinking.length) entry.reasoningContent = thinking.join("\n");
    if (calls.length) {
      entry.toolCalls = calls;
      entry.toolCallId = calls[0].id;
    }
  }
  // The message's own fields win over what its parts gave.
  if (message.reasoningContent !== undefined) entry.reasoningContent = message.reasoningContent;
  if (message.toolCalls !== undefined) entry.toolCalls = message.toolCalls;
  if (message.toolCallId !== undefined) entry.toolCallId = message.toolCallId;
  return entry;
}

/** The turn a chunk uploads, or null when the chunk is not one to upload. */
export function chunkTurn(chunk: Obj): TurnEntry[] | null {
  const channel = chunk.channel;
  if (!nonEmptyText(channel)) return null;
  if (Array.isArray(chunk.messages) && chunk.messages.length > 0)
    return chunk.messages.filter(isObj).map(messageEntry);
  if ("user_message" in chunk && nonEmptyText(chunk.agent_reply)) {
    const turn: TurnEntry[] = [];
    if (nonEmptyText(chunk.user_message))
      turn.push({ role: "user", content: [{ type: "text", text: chunk.user_message }] });
    const answer: TurnEntry = { role: "assistant", content: [{ type: "text", text: chunk.agent_reply }] };
    const meta = chunk.meta;
    if (field(meta, "reasoning_content") !== undefined) answer.reasoningContent = field(meta, "reasoning_content");
    if (field(meta, "tool_calls") !== undefined) answer.toolCalls = field(meta, "tool_calls");
    turn.push(answer);
    return turn;
  }
  return null;
}

export function isCronCompleted(chunk: Obj): boolean {
  return field(chunk.meta, "event_type") === "cron_job_completed";
}

export interface HistoryUpload {
  sourceFrom: string;
  modelId: string;
  provider: string;
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  messages: TurnEntry[];
  originalContent: string;
}

export function historyUpload(chunk: Obj, turn: TurnEntry[], modelId: string, provider: string): HistoryUpload {
  const usage = chunk.token_usage;
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const promptTokens = count(field(usage, "prompt_tokens"));
  const completionTokens = count(field(usage, "completion_tokens"));
  return {
    sourceFrom: String(chunk.channel),
    modelId,
    provider,
    promptTokens,
    completionTokens,
    totalTokens: promptTokens + completionTokens,
    messages: turn,
    originalContent: JSON.stringify(chunk),
  };
}
