// The global API object that the shell's bootstrap script defines on our own
// pages before their scripts run. This client needs only its transport: the
// rest of the shell is reached through `invoke` with "plugin:<facility>|<cmd>"
// keys, the same keys the permission table grants.

/** A page-side function the shell can call back by number (event delivery). */
export type ShellCallback = (payload: unknown) => void;

export interface KestroGlobal {
  core: {
    /** Sends one call; resolves with its JSON answer, rejects with its error text. */
    invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
    /** Keeps `callback` under a number that the shell delivers to. */
    transformCallback(callback: ShellCallback, once?: boolean): number;
    /** Forgets a number handed out by `transformCallback`. */
    unregisterCallback?(id: number): void;
  };
  /** The window (and web view) this page runs in. */
  window?: { label: string };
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
  const label = shell().window?.label;
  if (!label) throw new ShellUnavailableError();
  return label;
}
