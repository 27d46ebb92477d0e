// The agent service's replies come as an event stream: "data:" lines of JSON,
// split across chunks at any point. One splitter serves every reader of such
// a stream; a line that never ends is dropped rather than kept growing.

/** An unfinished line longer than this (UTF-16 code units) is dropped. */
export const MAX_EVENT_LINE_UNITS = 4 * 1024 * 1024;

/** Splits text chunks into finished lines; the unfinished tail waits for more. */
export class LineSplitter {
  private buffer = "";
  /** Set once an unfinished line outgrew the limit; it was dropped. */
  overflowed = false;

  constructor(private readonly limit = MAX_EVENT_LINE_UNITS) {}

  /** The lines finished by `chunk`, without their line feeds. */
  push(chunk: string): string[] {
    this.buffer += chunk;
    const lines = this.buffer.split("\n");
    this.buffer = lines.pop() ?? "";
    if (this.buffer.length > this.limit) {
      this.buffer = "";
      this.overflowed = true;
    }
    return lines;
  }

  /** What is left unfinished (never processed as a line). */
  get rest(): string {
    return this.buffer;
  }
}

/** The JSON event of a "data:" line, or null for anything to skip. */
export function parseDataLine(line: string): Record<string, unknown> | null {
  const trimmed = line.trim();
  if (!trimmed.startsWith("data:")) return null;
  const payload = trimmed.slice(5).trim();
  if (payload === "" || payload === "[DONE]") return null;
  try {
    const value: unknown = JSON.parse(payload);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
