// Reading the agent service's event stream: lines, their JSON chunks, the
// text a chunk adds, and the segments pushed to the channel while the answer
// is still being produced.

/** A segment goes out once it holds this many UTF-16 code units, or a line break. */
export const SEGMENT_FLUSH_LENGTH = 150;

export type DataLine = { kind: "none" } | { kind: "chunk"; chunk: unknown } | { kind: "bad"; error: string };

/** One line of the stream: only a "data:" line with JSON counts. */
export function readDataLine(line: string): DataLine {
  const trimmed = line.trim();
  if (!trimmed.startsWith("data:")) return { kind: "none" };
  const rest = trimmed.slice(5).trim();
  if (!rest || rest === "[DONE]") return { kind: "none" };
  try {
    return { kind: "chunk", chunk: JSON.parse(rest) };
  } catch (e) {
    return { kind: "bad", error: e instanceof Error ? e.message : String(e) };
  }
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const field = (v: unknown, name: string): unknown => (isObj(v) ? v[name] : undefined);

function listText(value: unknown): string {
  if (!Array.isArray(value)) return "";
  return value
    .filter((item) => field(item, "type") === "text")
    .map((item) => {
      const text = field(item, "text");
      if (typeof text === "string" && text) return text;
      const content = field(item, "content");
      return typeof content === "string" ? content : "";
    })
    .filter((t) => t !== "")
    .join("\n");
}

/** The text one chunk adds to the answer. */
export function streamDelta(chunk: unknown): string {
  const first = (() => {
    const choices = field(chunk, "choices");
    return Array.isArray(choices) ? choices[0] : undefined;
  })();
  const delta = field(field(first, "delta"), "content");
  if (typeof delta === "string") return delta;
  const candidates = [field(field(first, "message"), "content"), field(field(chunk, "message"), "content"), field(chunk, "content")];
  for (const c of candidates) if (typeof c === "string") return c;
  for (const c of candidates) {
    const t = listText(c);
    if (t) return t;
  }
  return "";
}

/** A `send_file_to_user` tool result on WeChat: the files the agent hands the user. */
export function toolFileOutput(chunk: unknown, channel: string): string | null {
  if (channel !== "we_chat") return null;
  if (field(chunk, "object") !== "content" || field(chunk, "type") !== "data" || field(chunk, "status") !== "completed")
    return null;
  const data = field(chunk, "data");
  if (field(data, "name") !== "send_file_to_user") return null;
  const output = field(data, "output");
  if (typeof output === "string") return output || null;
  return output === undefined || output === null ? null : JSON.stringify(output);
}

/** Collects the answer and hands out a segment once it is due: 150 units or a line break. */
export class SegmentCollector {
  full = "";
  private pending = "";

  /** Adds one chunk's text; a segment that is due comes back trimmed ("" when blank), else null. */
  add(text: string): string | null {
    if (!text) return null;
    this.full += text;
    this.pending += text;
    if (this.pending.length >= SEGMENT_FLUSH_LENGTH || this.pending.includes("\n")) return this.take();
    return null;
  }

  /** The pending segment trimmed ("" when nothing worth sending); the segment is emptied. */
  take(): string {
    const segment = this.pending.trim();
    this.pending = "";
    return segment;
  }
}
