// The global API object that the shell's bootstrap script
// (src/shell/gtk/bootstrap.js) defines on our own pages before their scripts
// run. The two files are one contract: everything the pages use of the shell
// is reached through these members, and the facilities through `core.invoke`
// with "plugin:<facility>|<command>" keys, the keys the permission table grants.

import type { PageSettings } from "./settings";

/** What a listener receives for one delivery. */
export interface DeliveredEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface ListenOptions {
  /** A window label, or the shell's target object ({kind: "Any"} when absent). */
  target?: string | Record<string, unknown>;
}

export interface KestroGlobal {
  core: {
    /** Sends one call; resolves with its JSON answer, rejects with its error text. */
    invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  };
  event: {
    /** Resolves, once the shell has registered the listener, to the function that removes it. */
    listen(event: string, handler: (e: DeliveredEvent) => void, options?: ListenOptions): Promise<() => Promise<unknown>>;
    once(event: string, handler: (e: DeliveredEvent) => void, options?: ListenOptions): Promise<() => Promise<unknown>>;
    emit(event: string, payload?: unknown): Promise<unknown>;
    emitTo(label: string, event: string, payload?: unknown): Promise<unknown>;
  };
  /** The window (and web view) this page runs in. */
  metadata: {
    currentWindow: { label: string };
    currentWebview: { label: string };
  };
  /** What the application decided at start-up for the pages (frozen). */
  settings: Partial<PageSettings>;
}

declare global {
  interface Window {
    __KESTRO__?: KestroGlobal;
  }
}

export class ShellUnavailableError extends Error {
  constructor() {
    super("the shell's global API object is missing (page not running in a Kestro window)");
    this.name = "ShellUnavailableError";
  }
}

/** True when the page runs inside one of our windows. */
export function hasShell(): boolean {
  return typeof window !== "undefined" && window.__KESTRO__ !== undefined;
}

export function shell(): KestroGlobal {
  const api = typeof window === "undefined" ? undefined : window.__KESTRO__;
  if (!api) throw new ShellUnavailableError();
  return api;
}

/** Label of the window that shows this page. */
export function currentLabel(): string {
  const label = shell().metadata?.currentWindow?.label;
  if (!label) throw new ShellUnavailableError();
  return label;
}
