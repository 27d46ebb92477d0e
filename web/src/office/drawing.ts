// When the court scene draws. Its figures move at 3 to 12 frames a second
// and most of the time not at all, while the engine would draw the whole
// stage at the display's rate: under software GL that alone kept a core
// busy. The scene is brought up to date on every frame as before (so its
// animations keep their timing), and drawn only when what it shows changed.

/** What of a shown object can change the picture. */
export interface ShownObject {
  visible: boolean;
  x: number;
  y: number;
  alpha?: number;
  /** The texture and frame shown. */
  texture?: { key: string };
  frame?: { name: string | number };
  /** Set by a text whose texture must be drawn again. */
  dirty?: boolean;
}

export interface ShownCamera {
  scrollX: number;
  scrollY: number;
  zoom: number;
  width: number;
  height: number;
}

/** The picture a list of objects and a camera make, as a string two equal pictures share. */
export function sceneSignature(objects: readonly ShownObject[], camera: ShownCamera | null): string {
  const parts: string[] = camera ? [`${camera.scrollX},${camera.scrollY},${camera.zoom},${camera.width},${camera.height}`] : [];
  for (const o of objects) {
    if (!o.visible) {
      parts.push("-");
      continue;
    }
    parts.push(`${o.texture?.key ?? ""}:${o.frame?.name ?? ""}:${o.x},${o.y}:${o.alpha ?? 1}${o.dirty ? "*" : ""}`);
  }
  return parts.join("|");
}

/** Draws a picture once: the first, and each that differs from the last drawn, or any after `invalidate`. */
export class DrawGate {
  private last: string | null = null;

  /** What was drawn may be gone (the page was hidden, the canvas resized): the next picture is drawn. */
  invalidate(): void {
    this.last = null;
  }

  shouldDraw(signature: string): boolean {
    if (signature === this.last) return false;
    this.last = signature;
    return true;
  }
}

export interface SteadyParts {
  /** Brings the scene up to date (timers, animations, the page's own frame hook). */
  update(time: number, delta: number): void;
  signature(): string;
  draw(): void;
  /** True while nobody can see the scene: nothing is brought up to date or drawn then. */
  hidden(): boolean;
}

/** The engine's frame step for a scene that draws only when its picture changed. */
export function steadyStep(parts: SteadyParts, gate = new DrawGate()): (time: number, delta: number) => void {
  return (time, delta) => {
    if (parts.hidden()) {
      gate.invalidate();
      return;
    }
    parts.update(time, delta);
    if (gate.shouldDraw(parts.signature())) parts.draw();
  };
}

/**
 * What a WebGL renderer's name tells: a renderer that runs on the processor
 * (software GL under a virtual display, a virtual machine, a remote
 * desktop), which the performance caveat does not always turn away; a
 * graphics processor; or nothing, where the browser hides the name behind
 * a fixed one (WebKit answers "Apple GPU" on every platform).
 */
export function rendererKind(name: string | null | undefined): "software" | "hardware" | "unknown" {
  if (typeof name !== "string" || name.trim() === "") return "unknown";
  if (/llvmpipe|softpipe|swiftshader|software rasterizer|lavapipe/i.test(name)) return "software";
  if (/^(apple gpu|webkit webgl)$/i.test(name.trim())) return "unknown";
  return "hardware";
}
