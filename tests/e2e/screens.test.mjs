// The home window on a small screen: the whole window, its own buttons and
// the chat input on the screen, every route readable at the size the window
// gets there, and the office widened no further than the screen allows.
//
//   node tests/e2e/screens.test.mjs <build folder>
//
// run.sh runs it on a 1366x768 screen, on a 1024x600 one with a 32 px panel
// along its top, and on a 2560x1600 one at scale 2 with a panel of 64 screen
// pixels (KESTRO_E2E_SCREEN "1366x768", "1024x600:32" and "2560x1600:64:2":
// size, panel and the application's scale factor, GDK_SCALE).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chatRequests, typeMessage } from "./home_chat_actions.mjs";
import { eventually, runHomeChecks } from "./home_harness.mjs";
import { shownBands } from "./looks.mjs";
import { captureScreen, coloursIn } from "./screen.mjs";

const build = path.resolve(process.argv[2] || "build");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const asked = process.env.KESTRO_E2E_SCREEN || "";
const [askedSize, askedPanel = "0", askedScale = "1"] = asked.split(":");
const tag = asked ? `${askedSize}${askedPanel !== "0" ? `-panel${askedPanel}` : ""}${askedScale !== "1" ? `-scale${askedScale}` : ""}` : "screen";
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

/** The window of the current page and its monitor, as the shell reports them (physical pixels). */
const geometry = (home) =>
  home.app.run(`const op = (name) => window.__KESTRO__.core.invoke("plugin:window|" + name, {});
    const [position, size, monitor, scale] = await Promise.all([op("outer_position"), op("inner_size"), op("current_monitor"), op("scale_factor")]);
    return { position, size, monitor, scale };`);

/** Where `rect` (physical x, y, width, height) leaves `area` ({position, size}); empty when it lies inside. */
function outside(rect, area) {
  const out = [];
  if (rect.x < area.position.x) out.push(`left by ${area.position.x - rect.x}`);
  if (rect.y < area.position.y) out.push(`above by ${area.position.y - rect.y}`);
  if (rect.x + rect.width > area.position.x + area.size.width) out.push(`right by ${rect.x + rect.width - area.position.x - area.size.width}`);
  if (rect.y + rect.height > area.position.y + area.size.height) out.push(`below by ${rect.y + rect.height - area.position.y - area.size.height}`);
  return out;
}

const windowRect = (g) => ({ x: g.position.x, y: g.position.y, width: g.size.width, height: g.size.height });

/**
 * Captures the screen until each of the rectangles that `measure` answers
 * (physical screen pixels, named) shows at least its `colours` (default 2):
 * the window has painted it where a person sees it. The rectangles are
 * measured before and after each capture, and a capture counts only when the
 * two agree, so a layout that still moves (the chat input settling to its
 * height, a window placed anew) is measured again rather than judged on a
 * place it has left. Keeps the last capture as an artifact; answers the last
 * rectangles and the names of those it never showed.
 */
async function screenShows(name, measure) {
  let screen;
  let rects = {};
  const missing = () => Object.entries(rects).filter(([, r]) => coloursIn(screen, r) < (r.colours ?? 2)).map(([n]) => n);
  await eventually(async () => {
    const before = JSON.stringify(await measure());
    screen = captureScreen();
    rects = await measure();
    return before === JSON.stringify(rects) && missing().length === 0;
  }, 20000, 500).catch(() => undefined);
  fs.writeFileSync(path.join(artifacts, `screens-${tag}-${name}.png`), screen.png());
  return { rects, missing: missing() };
}

check("the monitor is the screen asked for, less its panel", async (home) => {
  const g = await geometry(home);
  if (!asked) return;
  const [width, height] = askedSize.split("x").map(Number);
  const panel = Number(askedPanel);
  assert.deepEqual(g.monitor.size, { width, height });
  assert.deepEqual(g.monitor.workArea, { position: { x: 0, y: panel }, size: { width, height: height - panel } });
  assert.equal(g.monitor.scaleFactor, Number(askedScale));
  assert.equal(g.scale, Number(askedScale));
});

check("the home window lies whole in the work area", async (home) => {
  const g = await geometry(home);
  assert.deepEqual(outside(windowRect(g), g.monitor.workArea), [], `window ${JSON.stringify(windowRect(g))} on ${JSON.stringify(g.monitor.workArea)}`);
});

const CONTROLS = {
  minimise: "#window-minimize",
  maximise: "#window-maximize",
  close: "#window-close",
  logo: ".home-brand",
  新任务: "#nav-new-task",
  "model button": "#agent-model-button",
  "chat input": "#agent-chat-input textarea",
  "send button": "#agent-chat-input .ant-sender-actions-btn",
  个人中心: "#nav-settings",
};

check("its window buttons, the logo, 新任务, the model button, the chat input, the send button and 个人中心 are on the screen", async (home) => {
  await home.goto("/ai-chat");
  // Each control's place on the screen, from the window's place and the
  // control's box in the page (CSS pixels are logical; the window stands at
  // physical pixels), and whether a click at its middle reaches it.
  const measure = async () => {
    const g = await geometry(home);
    const boxes = await home.app.run(
      `return arguments[0].map((css) => {
         const e = document.querySelector(css);
         if (!e) return null;
         const r = e.getBoundingClientRect();
         const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
         return { x: r.x, y: r.y, width: r.width, height: r.height, reachable: !!hit && (hit === e || e.contains(hit)) };
       });`,
      [Object.values(CONTROLS)],
    );
    const placed = {};
    Object.keys(CONTROLS).forEach((name, i) => {
      const r = boxes[i];
      placed[name] = r && { x: g.position.x + r.x * g.scale, y: g.position.y + r.y * g.scale, width: r.width * g.scale, height: r.height * g.scale, reachable: r.reachable, area: g.monitor.workArea };
    });
    return placed;
  };
  // And the screen shows them: each one's picture is there, not the black behind the window.
  const shown = await screenShows("home", async () => {
    const placed = await measure();
    return Object.fromEntries(Object.entries(placed).filter(([, r]) => r && r.width > 0 && r.height > 0));
  });
  const placed = await measure();
  const faults = [];
  for (const [name, r] of Object.entries(placed)) {
    if (!r || !(r.width > 0 && r.height > 0)) {
      faults.push(`${name}: not shown`);
      continue;
    }
    const off = outside(r, r.area);
    if (off.length) faults.push(`${name}: off the screen (${off.join(", ")})`);
    if (!r.reachable) faults.push(`${name}: covered or cut off inside the window`);
  }
  for (const name of shown.missing) faults.push(`${name}: not on the screen's picture`);
  assert.deepEqual(faults, []);
});

check("a task typed into the chat input goes out with a click on the send button", async (home) => {
  await home.goto("/ai-chat");
  const text = `small screen ${tag}`;
  await typeMessage(home, text);
  await home.app.click(CONTROLS["send button"]);
  await eventually(async () => (await chatRequests(home)).some((r) => JSON.stringify(r).includes(text)));
});

const ROUTES = [
  "/ai-chat",
  "/remote-control",
  "/remote-control/wechat",
  "/remote-control/dingtalk",
  "/remote-control/feishu",
  "/remote-control/siri",
  "/skills",
  "/permissions",
  "/scheduled-tasks",
  "/settings",
];

check("every route reads at this size: painted to the edges, nothing cut off at the sides", async (home) => {
  const faults = [];
  for (const route of ROUTES) {
    await home.goto(route);
    const name = route.slice(1).replace(/\//g, "-");
    const shot = await shownBands(home.app, path.join(artifacts, `screens-${tag}-${name}.png`));
    if (shot.bands.length) faults.push(`${route}: unpainted ${JSON.stringify(shot.bands)}`);
    const cut = await home.app.run(
      `const content = document.querySelector("#home-content");
       const out = [];
       if (content.scrollWidth > content.clientWidth + 1) out.push("the view scrolls sideways (" + content.scrollWidth + " > " + content.clientWidth + ")");
       for (const e of content.querySelectorAll("button, input, textarea, [role=switch], .ant-card, h1, h2, h3")) {
         const r = e.getBoundingClientRect();
         if (r.width === 0 || getComputedStyle(e).visibility === "hidden") continue;
         if (r.left < -1 || r.right > innerWidth + 1) out.push((e.id || e.className || e.tagName) + " " + Math.round(r.left) + ".." + Math.round(r.right));
       }
       return out;`,
    );
    for (const c of cut) faults.push(`${route}: ${c}`);
  }
  assert.deepEqual(faults, []);
});

check("the office widens no further than the work area, stays inside it, scales into its frame, and gives the size back", async (home) => {
  await home.goto("/ai-chat");
  const before = await geometry(home);
  await home.goto("/office");
  const area = before.monitor.workArea;
  const wanted = Math.min(1242, area.size.width / before.scale) * before.scale;
  const widened = await eventually(async () => {
    const g = await geometry(home);
    return g.size.width === Math.round(wanted) ? g : null;
  }, 15000).catch(async () => geometry(home));
  assert.equal(widened.size.width, Math.round(wanted), "the office's width");
  assert.deepEqual(outside(windowRect(widened), area), [], `window ${JSON.stringify(windowRect(widened))} on ${JSON.stringify(area)}`);
  // The stage refits 100 ms after the frame's last resize: wait until it lies in the frame.
  const stage = await eventually(
    () =>
      home.app.run(`const f = document.getElementById("office-frame");
        const d = f && f.contentDocument; const s = d && d.getElementById("main-stage");
        if (!s || !s.style.transform) return null;
        const r = s.getBoundingClientRect(); const v = d.defaultView;
        // The stage overshoots its fit by 1.2 % on purpose; more is cut off.
        const slack = 0.012 * Math.max(r.width, r.height);
        return r.left >= -slack && r.right <= v.innerWidth + slack && r.top >= -1 ? { left: r.left, right: r.right, frame: v.innerWidth } : null;`),
    15000,
  );
  assert.ok(stage, "the office stage fits its frame");
  const shown = await screenShows("office", async () => {
    const g = await geometry(home);
    const frame = await home.app.run(`const r = document.getElementById("office-frame").getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`);
    const s = g.scale;
    return {
      // The scene: many colours, not the plain loading screen.
      "office scene": { x: g.position.x + frame.x * s, y: g.position.y + frame.y * s, width: frame.width * s, height: frame.height * s, colours: 16 },
      "window's right edge": { x: g.position.x + g.size.width - 8, y: g.position.y, width: 8, height: g.size.height, colours: 1 },
    };
  });
  assert.deepEqual(shown.missing, [], "the widened window and the office scene on the screen's picture");
  await home.goto("/ai-chat");
  const after = await eventually(async () => {
    const g = await geometry(home);
    return g.size.width === before.size.width ? g : null;
  }, 15000);
  assert.deepEqual(after.size, before.size);
  assert.deepEqual(after.position, before.position);
});

check("the Latin words are drawn in a proportional face, also with a Chinese locale the system lacks", async (home) => {
  // The run's locale is zh_CN.UTF-8, which this machine has not generated:
  // GTK falls back to C while the font matching still prefers Chinese faces.
  const widths = await home.app.run(
    `const brand = document.querySelector(".home-brand-name");
     const probe = (text) => { const s = document.createElement("span"); s.textContent = text; brand.after(s);
       const w = s.getBoundingClientRect().width; s.remove(); return w; };
     return { brand: brand.textContent, narrow: probe("iiiiiiiiii"), wide: probe("WWWWWWWWWW") };`,
  );
  assert.equal(widths.brand, "Kestro");
  assert.ok(widths.wide > widths.narrow * 1.5, `"i" and "W" as wide as each other: a monospaced face (${JSON.stringify(widths)})`);
});

runHomeChecks(build, checks, `screens-${tag}`, {
  env: () => ({ LANG: "zh_CN.UTF-8", LC_ALL: "", LC_CTYPE: "", ...(askedScale !== "1" ? { GDK_SCALE: askedScale } : {}) }),
});
