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
  // Under jsdom the page's window stays; elsewhere a bare one stands in.
  if (typeof window !== "undefined" && typeof document !== "undefined") window.__KESTRO__ = api;
  else (globalThis as { window?: unknown }).window = { __KESTRO__: api };
  return { calls };
}

/** The store facility's commands over one in-memory file; `values` is that file. */
export function storeCommands(initial: Record<string, unknown> = {}) {
  const values = new Map<string, unknown>(Object.entries(initial));
  const key = (a: Record<string, unknown>) => String(a.key);
  const commands: Record<string, CommandHandler> = {
    "plugin:store|load": () => 1,
    "plugin:store|get": (a) => [values.get(key(a)) ?? null, values.has(key(a))],
    "plugin:store|set": (a) => void values.set(key(a), structuredClone(a.value)),
    "plugin:store|has": (a) => values.has(key(a)),
    "plugin:store|delete": (a) => values.delete(key(a)),
    "plugin:store|save": () => undefined,
  };
  return { commands, values };
}
