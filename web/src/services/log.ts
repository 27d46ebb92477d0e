// Page records through the shell's log facility; the location names the
// function that wrote the record, taken from the call stack.
import { invokePlugin } from "../shell";

const LEVEL_INFO = 3;
const LEVEL_ERROR = 5;

// Stack line [3] is the caller of logInfo/logError: [0] "Error", [1] here,
// [2] logInfo/logError.
function callerLocation(): string {
  const lines = (new Error().stack ?? "").split("\n").map((l) => l.trim()).filter(Boolean);
  const first = lines[0] === "Error" ? 1 : 0;
  const line = lines[first + 2] ?? lines[lines.length - 1] ?? "";
  return line.replace(/^at\s+/, "");
}

function send(level: number, message: string, location: string): Promise<void> {
  return invokePlugin("log", "log", { level, message, location }).then(
    () => undefined,
    // A record that cannot be written must not break the caller.
    () => undefined,
  );
}

export function logInfo(message: string): Promise<void> {
  return send(LEVEL_INFO, message, callerLocation());
}

export function logError(message: string): Promise<void> {
  return send(LEVEL_ERROR, message, callerLocation());
}

/** Long texts (frames, bodies, stream pieces) go to the log cut to this length. */
export const LOG_PREFIX_LENGTH = 200;

export function logPrefix(text: string, length = LOG_PREFIX_LENGTH): string {
  return text.length <= length ? text : `${text.slice(0, length)}…(${text.length})`;
}
