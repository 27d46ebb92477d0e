// What a person sees of a window, read from its screenshot and its page:
// bands the page does not paint, text contrast, colour in a region.
import fs from "node:fs";

import { eventually } from "./webdriver.mjs";
import { decodePng } from "./png.mjs";

/**
 * The bands of rows (and of columns) in which the page paints nothing: every
 * pixel transparent, or the plain black an X display shows behind a window.
 * Each band: {axis: "row" | "column", from, to} (inclusive, pixels).
 */
export function unpaintedBands(png) {
  const shot = decodePng(png);
  const blank = (x, y) => {
    if (shot.alpha(x, y) === 0) return true;
    const [r, g, b] = shot.pixel(x, y);
    return r + g + b === 0;
  };
  const bands = [];
  const scan = (axis, length, across, isBlank) => {
    let from = -1;
    for (let i = 0; i <= length; i++) {
      let empty = i < length;
      for (let j = 0; empty && j < across; j++) empty = isBlank(i, j);
      if (empty && from < 0) from = i;
      if (!empty && from >= 0) {
        bands.push({ axis, from, to: i - 1 });
        from = -1;
      }
    }
  };
  scan("row", shot.height, shot.width, (y, x) => blank(x, y));
  scan("column", shot.width, shot.height, (x, y) => blank(x, y));
  return { width: shot.width, height: shot.height, bands };
}

/** How many pixels of the CSS-pixel rectangle `rect` are strongly coloured (not grey, white or black). */
export function colouredPixels(png, rect, scale = 1) {
  const shot = decodePng(png);
  let n = 0;
  const x0 = Math.max(0, Math.floor(rect.x * scale));
  const y0 = Math.max(0, Math.floor(rect.y * scale));
  const x1 = Math.min(shot.width, Math.ceil((rect.x + rect.width) * scale));
  const y1 = Math.min(shot.height, Math.ceil((rect.y + rect.height) * scale));
  for (let y = y0; y < y1; y++)
    for (let x = x0; x < x1; x++) {
      const [r, g, b] = shot.pixel(x, y);
      if (Math.max(r, g, b) - Math.min(r, g, b) > 90) n++;
    }
  return n;
}

/**
 * A page script (for PagesApp.run) answering, for each shown element under
 * arguments[0] that holds text of its own, its text, colour, the background
 * it sits on (the ancestors' colours laid over white) and their contrast ratio.
 */
export const TEXT_CONTRASTS = `
  const parse = (c) => {
    const m = /rgba?\\(([^)]+)\\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const [r, g, b, a = 1] = m[1].split(/[\\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const background = (e) => {
    const layers = [];
    for (let at = e; at; at = at.parentElement) {
      const c = parse(getComputedStyle(at).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reverse().reduce((below, top) => over(top, below), [255, 255, 255, 1]);
  };
  const luminance = ([r, g, b]) =>
    [r, g, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const root = document.querySelector(arguments[0]);
  if (!root) throw new Error("no " + arguments[0]);
  const out = [];
  for (const e of [root, ...root.querySelectorAll("*")]) {
    const own = Array.from(e.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join("");
    if (!own || e.getClientRects().length === 0 || getComputedStyle(e).visibility === "hidden") continue;
    const bg = background(e);
    const fg = over(parse(getComputedStyle(e).color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    out.push({ text: own.slice(0, 40), color: fg.slice(0, 3).map(Math.round), background: bg.slice(0, 3).map(Math.round), ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 });
  }
  return out;`;

/**
 * Takes screenshots of the current window (a PagesApp's) until one shows no
 * unpainted band or `limitMs` has passed (a view that just changed is painted
 * with a later frame); keeps the last as `file` and answers its bands.
 */
export async function shownBands(app, file, limitMs = 10000) {
  let last;
  await eventually(async () => {
    const png = await app.session.screenshot();
    fs.writeFileSync(file, png);
    last = unpaintedBands(png);
    return last.bands.length === 0;
  }, limitMs, 500).catch(() => undefined);
  if (!last) throw new Error("no screenshot could be taken");
  return last;
}

/** The current page's viewport, [width, height] in CSS pixels. */
export const viewport = (app) => app.run("return [innerWidth, innerHeight];");

/** Sets the logical size of the window `label` (from its own page) and waits until the page has it. */
export async function resizeWindow(app, label, width, height) {
  await app.run(
    `await window.__KESTRO__.core.invoke("plugin:window|set_size", {label: arguments[0], value: {Logical: {width: arguments[1], height: arguments[2]}}}); return null;`,
    [label, width, height],
  );
  await eventually(async () => {
    const [w, h] = await viewport(app);
    return w === width && h === height;
  });
}
