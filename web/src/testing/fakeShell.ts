// A stand-in for the shell's global object in unit tests: commands answer
// from a table and every call is recorded.
import type { KestroGlobal } from "../shell";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export function installFakeShell(commands: Record<string, CommandHandler>, settings: Record<string, unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const handler = commands[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  };
  const api = {
    core: { invoke },
    event: {
      listen: async () => async () => undefined,
      once: async () => async () => undefined,
      emit: (event: string, payload?: unknown) => invoke("plugin:event|emit", { event, payload }),
      emitTo: (label: string, event: string, payload?: unknown) =>
        invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label }, event, payload }),
    },
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main" } },
    settings,
  } as unknown as KestroGlobal;
  (globalThis as { window?: unknown }).window = { __KESTRO__: api };
  return { calls };
}
