// The game engine's script, loaded without one long task. Evaluated for the
// first time in a process, its bundle compiles hundreds of modules at once
// and held the window for well over the quarter second a click may wait;
// compiled once, the browser keeps its code, and the same bundle evaluates
// in a small part of that. So the page first has the engine compiled in a
// frame it throws away, a few modules a task (the bundle hands its modules
// to `__officeEngineParts` there, see office-assets.ts), and then loads it
// for itself as it is. A later visit finds the code compiled: its warm-up
// runs through in a few short tasks.

/** How long one task of the warm-up may run before it lets the window go on. */
const WARM_SLICE_MS = 30;

interface EngineParts {
  __officeEngineParts?: (modules: Record<string, unknown>, require: (id: string) => unknown) => void;
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function addScript(doc: Document, src: string): Promise<boolean> {
  return new Promise((resolve) => {
    const script = doc.createElement("script");
    script.src = src;
    script.onload = () => resolve(true);
    script.onerror = () => resolve(false);
    doc.head.append(script);
  });
}

/**
 * The ids of a bundle's modules, each after the modules it requires (as far
 * as its source shows them), so that evaluating them in turn evaluates about
 * one module at a time, not a whole tree of them in one go. A factory is
 * `(module, exports, require) => ...` with short names; ids the source names
 * that are not modules, and cycles, change the order only.
 */
export function leavesFirst(factories: Record<string, unknown>): string[] {
  const requires = new Map<string, string[]>();
  for (const [id, factory] of Object.entries(factories)) {
    const source = typeof factory === "function" ? Function.prototype.toString.call(factory) : "";
    const params = /^(?:function\s*\w*)?\s*\(([^)]*)\)/.exec(source)?.[1].split(",") ?? [];
    const require = params[2]?.trim();
    const named: string[] = [];
    if (require && /^[\w$]+$/.test(require))
      for (const match of source.matchAll(new RegExp(`(?<![\\w$.])${require.replace("$", "\\$")}\\((\\d+)\\)`, "g")))
        if (match[1] in factories) named.push(match[1]);
    requires.set(id, named);
  }
  const order: string[] = [];
  const placed = new Set<string>();
  for (const root of requires.keys()) {
    if (placed.has(root)) continue;
    // Depth first without recursion: the engine's trees are deep.
    placed.add(root);
    const stack: [string, number][] = [[root, 0]];
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      const deps = requires.get(top[0]) ?? [];
      if (top[1] < deps.length) {
        const dep = deps[top[1]++];
        if (!placed.has(dep)) {
          placed.add(dep);
          stack.push([dep, 0]);
        }
      } else {
        stack.pop();
        order.push(top[0]);
      }
    }
  }
  return order;
}

/** Evaluates every module of the bundle at `src` in a frame of its own, a slice of them a task, then drops the frame. */
async function warmUp(src: string): Promise<void> {
  const frame = document.createElement("iframe");
  frame.hidden = true;
  frame.setAttribute("aria-hidden", "true");
  frame.tabIndex = -1;
  document.body.append(frame);
  try {
    const realm = frame.contentWindow as (Window & EngineParts) | null;
    if (!realm) return;
    let handed: { modules: Record<string, unknown>; require: (id: string) => unknown } | null = null;
    realm.__officeEngineParts = (modules, require) => {
      handed = { modules, require };
    };
    await addScript(realm.document, src);
    const parts = handed as { modules: Record<string, unknown>; require: (id: string) => unknown } | null;
    if (!parts) return;
    await nextTask();
    const ids = leavesFirst(parts.modules);
    for (let next = 0; next < ids.length; ) {
      await nextTask();
      const until = performance.now() + WARM_SLICE_MS;
      for (; next < ids.length && performance.now() < until; next++) {
        try {
          parts.require(ids[next]);
        } catch {
          // Out of the engine's own order a module may find another half
          // made; it has been compiled all the same, and this frame is thrown away.
        }
      }
    }
  } finally {
    frame.remove();
  }
}

/** Loads the engine into this page: true once `Phaser` is there. */
export async function loadEngine(src: string): Promise<boolean> {
  try {
    await warmUp(src);
  } catch (e) {
    // Without its warm-up the engine still loads, in one longer task.
    console.warn("[Office] engine warm-up failed:", e);
  }
  await nextTask();
  const loaded = await addScript(document, src);
  return loaded && typeof (window as unknown as { Phaser?: unknown }).Phaser !== "undefined";
}
