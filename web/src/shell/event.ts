import { shell } from "./global";

/** Which emits reach a listener, in the shell's wire form. */
export type EventTarget =
  | { kind: "Any" }
  | { kind: "AnyLabel"; label: string }
  | { kind: "App" }
  | { kind: "Window"; label: string }
  | { kind: "Webview"; label: string }
  | { kind: "WebviewWindow"; label: string };

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

/** A window label means "emits to that label"; nothing means every emit. */
export type ListenTarget = string | EventTarget | undefined;

function toTarget(target: ListenTarget): EventTarget {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
}

export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  target?: ListenTarget,
): Promise<UnlistenFn> {
  // The bootstrap keeps the callback numbers and holds deliveries that
  // overtake the listen answer, so the page side has one registry only.
  const stop = await shell().event.listen(event, (delivered) => handler(delivered as ShellEvent<T>), {
    target: toTarget(target) as unknown as Record<string, unknown>,
  });
  return async () => {
    await stop();
  };
}

/** Listens until the first delivery. */
export async function once<T = unknown>(event: string, handler: EventCallback<T>, target?: ListenTarget): Promise<UnlistenFn> {
  let fired = false;
  let stop: UnlistenFn | undefined;
  const unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      handler(e);
      void stop?.();
    },
    target,
  );
  stop = unlisten;
  // A delivery may have come before the listen call answered.
  if (fired) await unlisten();
  return unlisten;
}

/** To every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await shell().event.emit(event, payload);
}

/** To the listeners of one window label. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await shell().event.emitTo(label, event, payload);
}
