/// <reference types="phaser" />
// The court scene: the hall, six ministers in three looks each, the plaque
// and the error bug. The engine comes from the page's vendor script (the
// global `Phaser`); this module only describes the scene.
import { rendererKind, sceneSignature, steadyStep, type ShownObject } from "./drawing";
import { FETCH_INTERVAL, MINISTRIESINDEX, MINISTRY_ORDER, type SceneState } from "./rules";

export const STAGE_WIDTH = 1280;
export const STAGE_HEIGHT = 720;

// Sizes of the generated art (tools/office_artwork.cpp draws the same).
const FRAME = 32;
const FIGURE_SCALE = 3;
const HALL_SCALE = 4;
const BUG_FRAME = 24;
const STAND_FRAMES = 4;
const WORK_FRAMES = 10;
const ERROR_FRAMES = 72;

type Look = "lie" | "stand" | "work";
const LOOKS: Look[] = ["lie", "stand", "work"];

export const lookName = (state: string, look: Look) => `ministries_${state}_${look}`;

interface MinistryInfo {
  state: string;
  looks: Record<Look, string>;
  x: number;
  y: number;
}

/** Index to looks and position: three down each side of the carpet. */
export const MINISTRIES_INFO: Readonly<Record<number, MinistryInfo>> = Object.fromEntries(
  MINISTRY_ORDER.map((state) => {
    const index = MINISTRIESINDEX[state];
    const left = index <= 3;
    const row = (index - 1) % 3;
    const looks = { lie: lookName(state, "lie"), stand: lookName(state, "stand"), work: lookName(state, "work") };
    return [index, { state, looks, x: left ? 440 : 840, y: 360 + row * 130 }];
  }),
);

export interface SceneHooks {
  /** Fraction of the files loaded, 0 to 1, after each file. */
  onProgress(fraction: number): void;
  onLoaded(): void;
  onCreated(): void;
  /** The frame loop wants a status poll. */
  onPoll(): void;
}

interface Figure {
  lie: Phaser.GameObjects.Sprite;
  stand: Phaser.GameObjects.Sprite;
  work: Phaser.GameObjects.Sprite;
}

/**
 * WebGL on a graphics processor. Software GL (under a virtual display, in a
 * virtual machine, over a remote desktop) counts as none, by the caveat
 * where the browser raises it and by the renderer's name where it does not;
 * so does a renderer whose name the browser hides, since the canvas
 * renderer draws this scene cheaply on any machine while software GL spent
 * a core's tenth on each of its pictures. The probe's canvas is emptied at
 * once; its context is not lost by hand, which left more behind in the web
 * process than letting it go.
 */
function webglUsable(): boolean {
  const canvas = document.createElement("canvas");
  canvas.width = 1;
  canvas.height = 1;
  try {
    const gl = canvas.getContext("webgl", { failIfMajorPerformanceCaveat: true });
    if (!gl) return false;
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    const name: unknown = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return rendererKind(typeof name === "string" ? name : null) === "hardware";
  } catch {
    return false;
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

function isTouchDevice(): boolean {
  return window.matchMedia?.("(pointer: coarse)").matches === true || navigator.maxTouchPoints > 0;
}

export class OfficeScene {
  private figures = new Map<string, Figure>();
  private bug: Phaser.GameObjects.Sprite | null = null;
  private state: SceneState = { lying: null, working: null, error: false };
  private readonly game: Phaser.Game;
  private court: Phaser.Scene | null = null;
  private ended = false;

  constructor(
    parent: HTMLElement,
    private readonly hooks: SceneHooks,
  ) {
    const self = this;
    const touch = isTouchDevice();
    const scene = {
      key: "court",
      preload(this: Phaser.Scene) {
        self.preload(this);
      },
      create(this: Phaser.Scene) {
        self.create(this, touch);
      },
      update(this: Phaser.Scene, time: number) {
        self.update(time);
      },
    };
    this.game = new Phaser.Game({
      type: webglUsable() ? Phaser.AUTO : Phaser.CANVAS,
      parent,
      width: STAGE_WIDTH,
      height: STAGE_HEIGHT,
      pixelArt: true,
      backgroundColor: "#1b1320",
      banner: false,
      audio: { noAudio: true },
      // Steps on a timer rather than at each display frame, which had the
      // browser bring the whole window up to date sixty times a second for a
      // picture that changes a few times; the animations keep their timing.
      fps: { forceSetTimeOut: true, target: 60 },
      // The stage is scaled as a whole by the page (a CSS transform), which
      // the engine's own fit would measure and apply a second time; the
      // canvas fits its container through CSS instead.
      scale: touch ? { mode: Phaser.Scale.RESIZE } : { mode: Phaser.Scale.NONE },
      scene,
    });
    // The loop takes the step when the engine's textures are ready, later than this.
    const game = this.game;
    game.step = steadyStep({
      update: (time, delta) => game.headlessStep(time, delta),
      signature: () => this.signature(),
      draw: () => {
        if (this.ended) return;
        const renderer = game.renderer;
        renderer.preRender();
        game.scene.render(renderer);
        renderer.postRender();
      },
      hidden: () => this.ended || document.hidden,
    });
  }

  private signature(): string {
    const court = this.court;
    if (!court) return "";
    const camera = court.cameras.main;
    return sceneSignature(court.children.list as unknown as ShownObject[], camera);
  }

  /**
   * Ends the game and gives back what it holds outside the script heap (GL
   * textures and buffers, the pictures' decoded data, the canvases' drawing
   * buffers), which the collector does not see and a frame gone would leave
   * until a collection long after.
   */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    const game = this.game;
    const canvases = new Set<HTMLCanvasElement>();
    if (game.canvas) canvases.add(game.canvas);
    const pictures: HTMLImageElement[] = [];
    // All of them: the list of keys leaves out the engine's own (its blank and missing pictures).
    for (const texture of Object.values(game.textures?.list ?? {})) {
      for (const source of texture.source) {
        const image = source.image as unknown;
        if (image instanceof HTMLCanvasElement) canvases.add(image);
        else if (image instanceof HTMLImageElement) pictures.push(image);
      }
    }
    // The engine's pool of 2D canvases (texts, its own feature tests) is
    // the document's own and holds drawing buffers too.
    const pool = (Phaser.Display.Canvas.CanvasPool as unknown as { pool?: { canvas: HTMLCanvasElement | null }[] }).pool ?? [];
    for (const entry of pool) if (entry.canvas) canvases.add(entry.canvas);
    game.destroy(true);
    // The loop may never step again (a hidden page, a frame being taken
    // away): the destruction it would run there runs now.
    const pending = game as unknown as { pendingDestroy: boolean; runDestroy(): void };
    if (pending.pendingDestroy) pending.runDestroy();
    for (const canvas of canvases) {
      canvas.width = 0;
      canvas.height = 0;
    }
    for (const picture of pictures) picture.removeAttribute("src");
    this.court = null;
    this.figures.clear();
    this.bug = null;
  }

  private lastPoll = 0;

  private preload(scene: Phaser.Scene): void {
    const load = scene.load;
    load.on("progress", (value: number) => this.hooks.onProgress(value));
    load.once("complete", () => this.hooks.onLoaded());
    load.image("office_bg_small", "/office/office_bg_small.webp");
    for (const state of MINISTRY_ORDER)
      for (const look of LOOKS)
        load.spritesheet(lookName(state, look), `/office/${lookName(state, look)}.png`, {
          frameWidth: FRAME,
          frameHeight: FRAME,
        });
    load.spritesheet("error_bug", "/office/error-bug-spritesheet-grid.webp", {
      frameWidth: BUG_FRAME,
      frameHeight: BUG_FRAME,
    });
  }

  private create(scene: Phaser.Scene, touch: boolean): void {
    this.court = scene;
    scene.add.image(0, 0, "office_bg_small").setOrigin(0, 0).setScale(HALL_SCALE).setDepth(0);

    for (const index of Object.keys(MINISTRIES_INFO).map(Number)) {
      const info = MINISTRIES_INFO[index];
      const { stand, work } = info.looks;
      scene.anims.create({
        key: stand,
        frames: scene.anims.generateFrameNumbers(stand, { start: 0, end: STAND_FRAMES - 1 }),
        frameRate: 3,
        repeat: 0,
      });
      scene.anims.create({
        key: work,
        frames: scene.anims.generateFrameNumbers(work, { start: 0, end: WORK_FRAMES - 1 }),
        frameRate: 5,
        repeat: -1,
      });
      const place = (key: string) =>
        scene.add.sprite(info.x, info.y, key, 0).setOrigin(0.5, 1).setScale(FIGURE_SCALE).setDepth(info.y);
      const figure: Figure = { lie: place(info.looks.lie), stand: place(stand), work: place(work) };
      figure.lie.setVisible(false);
      figure.work.setVisible(false);
      figure.stand.on("animationcomplete", () => {
        figure.stand.setFrame(0);
        scene.time.delayedCall(1000 + Math.random() * 15000, () => figure.stand.play(stand));
      });
      this.figures.set(info.state, figure);
    }

    scene.add
      .text(STAGE_WIDTH / 2, 28, "roza", {
        fontFamily: "ArkPixel, monospace",
        fontSize: "32px",
        color: "#f6d873",
      })
      .setOrigin(0.5, 0.5)
      .setDepth(1000);

    scene.anims.create({
      key: "error_bug",
      frames: scene.anims.generateFrameNumbers("error_bug", { start: 0, end: ERROR_FRAMES - 1 }),
      frameRate: 12,
      repeat: -1,
    });
    this.bug = scene.add
      .sprite(STAGE_WIDTH - 90, 110, "error_bug", 0)
      .setScale(FIGURE_SCALE)
      .setDepth(1001)
      .setVisible(false);

    if (touch) {
      const fit = () => {
        const camera = scene.cameras.main;
        camera.setZoom(scene.scale.height / STAGE_HEIGHT);
        camera.centerOn(STAGE_WIDTH / 2, STAGE_HEIGHT / 2);
      };
      fit();
      scene.scale.on("resize", fit);
    }

    // Three of the six, chosen at random, start bowing now and then.
    scene.time.delayedCall(1500, () => {
      const order = [...MINISTRY_ORDER].sort(() => Math.random() - 0.5);
      for (const state of order.slice(0, 3)) {
        const figure = this.figures.get(state);
        figure?.stand.play(MINISTRIES_INFO[MINISTRIESINDEX[state]].looks.stand);
      }
    });

    this.apply(this.state);
    this.hooks.onCreated();
  }

  private update(time: number): void {
    if (time - this.lastPoll > FETCH_INTERVAL) {
      this.lastPoll = time;
      this.hooks.onPoll();
    }
    if (!this.bug) return;
    if (this.state.error && !this.bug.visible) this.bug.setVisible(true).play("error_bug");
    else if (!this.state.error && this.bug.visible) this.bug.stop().setVisible(false);
  }

  /** Shows the figures for a scene state (before creation it is kept for then). */
  apply(state: SceneState): void {
    this.state = state;
    for (const [name, figure] of this.figures) {
      const lying = state.lying === name;
      const working = state.working === name;
      figure.lie.setVisible(lying);
      figure.stand.setVisible(!lying && !working);
      if (working && !figure.work.visible) figure.work.setVisible(true).play(figure.work.texture.key);
      else if (!working && figure.work.visible) figure.work.stop().setVisible(false);
    }
  }

  get renderer(): "webgl" | "canvas" {
    return this.game.config.renderType === Phaser.WEBGL ? "webgl" : "canvas";
  }
}
