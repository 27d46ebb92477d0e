import { shell } from "./global";

export type InvokeArgs = Record<string, unknown>;

/**
 * Calls an application command (by name) or a shell facility command
 * ("plugin:<facility>|<command>"). Rejects with the command's error text.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return shell().core.invoke(cmd, args) as Promise<T>;
}

/** The key of one facility command, as the permission table names it. */
export function pluginKey(facility: string, command: string): string {
  return `plugin:${facility}|${command}`;
}

export function invokePlugin<T = unknown>(facility: string, command: string, args: InvokeArgs = {}): Promise<T> {
  return invoke<T>(pluginKey(facility, command), args);
}
