import { describe, expect, it } from "vitest";

import { rendererKind, sceneSignature, steadyStep, type ShownObject } from "./drawing";

const camera = { scrollX: 0, scrollY: 0, zoom: 1, width: 1280, height: 720 };
const sprite = (frame: number, visible = true): ShownObject => ({
  visible,
  x: 440,
  y: 360,
  texture: { key: "ministries_war_stand" },
  frame: { name: frame },
});

/** A scene of fakes stepped by the page's step: what it drew, frame by frame. */
function steppedScene(frames: { objects: ShownObject[]; hidden?: boolean }[]) {
  let shown = frames[0];
  let updates = 0;
  const drawn: number[] = [];
  const step = steadyStep({
    update: () => void (updates += 1),
    signature: () => sceneSignature(shown.objects, camera),
    draw: () => drawn.push(frames.indexOf(shown)),
    hidden: () => shown.hidden === true,
  });
  frames.forEach((frame, i) => {
    shown = frame;
    step(i * 16, 16);
  });
  return { drawn, updates };
}

describe("the court scene's frame step", () => {
  const still = [sprite(0), sprite(0, false)];
  const cases: { name: string; frames: { objects: ShownObject[]; hidden?: boolean }[]; drawn: number[]; updates: number }[] = [
    { name: "a still scene draws once", frames: Array.from({ length: 6 }, () => ({ objects: still })), drawn: [0], updates: 6 },
    {
      name: "a figure's new frame is drawn once",
      frames: [{ objects: still }, { objects: still }, { objects: [sprite(1), sprite(0, false)] }, { objects: [sprite(1), sprite(0, false)] }],
      drawn: [0, 2],
      updates: 4,
    },
    {
      name: "a figure shown or hidden is drawn",
      frames: [{ objects: still }, { objects: [sprite(0), sprite(0)] }, { objects: still }],
      drawn: [0, 1, 2],
      updates: 3,
    },
    {
      name: "a hidden scene neither moves nor draws, and is drawn again when shown",
      frames: [{ objects: still }, { objects: still, hidden: true }, { objects: [sprite(1), sprite(0, false)], hidden: true }, { objects: still }],
      drawn: [0, 3],
      updates: 2,
    },
    {
      name: "a text whose texture changed is drawn, and once more when it is clean",
      frames: [{ objects: still }, { objects: [{ ...sprite(0), dirty: true }, sprite(0, false)] }, { objects: still }, { objects: still }],
      drawn: [0, 1, 2],
      updates: 4,
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(steppedScene(c.frames), c.name).toEqual({ drawn: c.drawn, updates: c.updates });
    });

  it("a moved camera is a new picture", () => {
    expect(sceneSignature(still, camera)).not.toBe(sceneSignature(still, { ...camera, zoom: 2 }));
    expect(sceneSignature(still, camera)).not.toBe(sceneSignature(still, { ...camera, height: 600 }));
  });
});

describe("what a renderer's name tells", () => {
  const cases: { name: string | null; kind: "software" | "hardware" | "unknown" }[] = [
    { name: "llvmpipe (LLVM 15.0.6, 256 bits)", kind: "software" },
    { name: "Mesa/X.org, llvmpipe (LLVM 15.0.6, 256 bits)", kind: "software" },
    { name: "softpipe", kind: "software" },
    { name: "Google SwiftShader", kind: "software" },
    { name: "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", kind: "software" },
    { name: "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", kind: "hardware" },
    { name: "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", kind: "hardware" },
    { name: "Apple GPU", kind: "unknown" },
    { name: "WebKit WebGL", kind: "unknown" },
    { name: "", kind: "unknown" },
    { name: null, kind: "unknown" },
  ];
  for (const c of cases)
    it(`${JSON.stringify(c.name)} is ${c.kind}`, () => {
      expect(rendererKind(c.name)).toBe(c.kind);
    });
});
