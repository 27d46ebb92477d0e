import { invokePlugin } from "./core";

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

// The caller of the exported function, as "function@file:line:column", taken
// from the stack so that records name where they were written.
function callerLocation(): string | undefined {
  const lines = new Error().stack?.split("\n").map((l) => l.trim()) ?? [];
  // [0] "Error", [1] callerLocation, [2] log, [3] info/warn/..., [4] the caller
  const line = lines[4] ?? lines[lines.length - 1];
  return line?.replace(/^at\s+/, "");
}

export async function log(level: LogLevel, message: string, location = callerLocation()): Promise<void> {
  await invokePlugin("log", "log", { level, message, location });
}

export const trace = (message: string) => log(LogLevel.Trace, message);
export const debug = (message: string) => log(LogLevel.Debug, message);
export const info = (message: string) => log(LogLevel.Info, message);
export const warn = (message: string) => log(LogLevel.Warn, message);
export const error = (message: string) => log(LogLevel.Error, message);
