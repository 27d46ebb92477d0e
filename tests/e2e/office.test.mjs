// End-to-end checks of the office view in the real application: its
// embedded pages, its office status server on 127.0.0.1:19000, a window
// navigated to the office page.
//
//   node tests/e2e/office.test.mjs <path to the kestro binary>
//
// Prints one line per check and ends with "N passed, M failed".
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { decodePng } from "./png.mjs";
import { eventually, sleep } from "./webdriver.mjs";
import { runChecks, testWorld } from "./world.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] || path.join(here, "../../build/src/kestro"));
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";

const office = "http://127.0.0.1:19000";
const ownOrigin = "kestro://localhost";
const page = `${ownOrigin}/office.html`;

async function server(method, route, body) {
  const response = await fetch(office + route, {
    method,
    headers: { Origin: ownOrigin, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.ok(response.ok, `${method} ${route}: ${response.status} ${text}`);
  return JSON.parse(text);
}
const setState = (state, detail) => server("POST", "/set_state", { state, detail });

// What the page shows: its scene attributes and the rows of its activity list.
const view = (session) =>
  session.execute(`
    const c = document.getElementById("game-container");
    const rows = [...document.querySelectorAll("#governance-dynamics-list .dynamics-row")];
    return {
      renderer: c.dataset.renderer || "", working: c.dataset.working ?? null, lying: c.dataset.lying ?? null,
      rows: rows.map((r) => r.classList.contains("placeholder") ? {placeholder: r.textContent}
        : {who: r.querySelector(".who").textContent, what: r.querySelector(".what").textContent}),
    };`);

const hostileAnswer = [
  "**准奏**",
  "<script>window.hit = 'script'</script>",
  '<img src="x" onerror="window.hit = \'img\'">',
  "[恶意](javascript:window.hit='link')",
  "[官网](https://example.com/from-office)",
].join("\n\n");

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

let shown;

check("the office page loads with its court, its stored chat and an empty activity list", async ({ session }) => {
  await eventually(() => server("GET", "/status"));
  await server("POST", "/api/dynamics", []);
  await server("POST", "/api/chat-history", [{ question: "<i>奏</i>", answer: hostileAnswer, time: 1 }]);
  shown = await session.windowFor("login_panel");
  await session.navigate(page);
  assert.equal(await session.execute("return document.title"), "Star 的roza");
  assert.equal(await session.execute("return document.documentElement.lang"), "zh-CN");
  // The first reply has been applied once one minister lies down.
  const first = await eventually(async () => {
    const v = await view(session);
    return v.renderer && v.lying ? v : null;
  });
  assert.deepEqual(first.rows, [
    { placeholder: "百官已列队恭候，" },
    { placeholder: "奏章都堆成山啦，" },
    { placeholder: "快来执掌roza，" },
    { placeholder: "体验一把当皇上的快乐！" },
  ]);
  const overlayGone = await eventually(() =>
    session.execute('return getComputedStyle(document.getElementById("loading-overlay")).display === "none"'),
  );
  assert.ok(overlayGone);
  assert.match(await session.execute('return document.getElementById("loading-text").textContent'), /^正在进入roza… 100%$/);
});

check("markup and script links in a stored reply stay inert; a web link opens in the system's browser", async ({
  session,
  world,
}) => {
  await session.switchTo(shown);
  const panel = await session.execute(`
    const p = document.getElementById("stream-output-panel");
    return {
      hidden: p.hidden, question: p.querySelector(".question").textContent, strong: !!p.querySelector("strong"),
      active: p.querySelectorAll("script, iframe, [onerror], i").length, imgs: p.querySelectorAll("img[src]").length,
      links: [...p.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
      hit: window.hit ?? null,
    };`);
  assert.deepEqual(panel, {
    hidden: false,
    question: "📜 圣旨：<i>奏</i>",
    strong: true,
    active: 0,
    imgs: 0,
    links: [["官网", "https://example.com/from-office"]],
    hit: null,
  });
  // The script link is plain text: clicking it does nothing.
  await session.execute(`
    const p = document.getElementById("stream-output-panel");
    for (const el of p.querySelectorAll(".reply *")) if (el.textContent === "恶意") el.click();`);
  await session.click(await session.find("#stream-output-panel a"));
  const opened = await eventually(() => fs.existsSync(world.opened) && fs.readFileSync(world.opened, "utf8"));
  assert.equal(opened.trim(), "https://example.com/from-office");
  assert.equal(await session.execute("return location.href"), page);
  assert.equal(await session.execute("return window.hit ?? null"), null);
});

check("states idle, idle, war, idle move the court and write the activity list", async ({ session }) => {
  await session.switchTo(shown);
  const before = await view(session);
  // The same key as the first reply: nothing is written, the same minister lies on.
  await setState("idle", "待命");
  await sleep(2500);
  const same = await view(session);
  assert.equal(same.lying, before.lying);
  assert.equal(same.rows[0].placeholder, "百官已列队恭候，");

  await setState("war", "");
  const war = await eventually(async () => {
    const v = await view(session);
    return v.working === "war" ? v : null;
  });
  assert.equal(war.lying, "");
  assert.deepEqual(war.rows, [{ who: "[兵部]", what: "待命" }]);

  await setState("idle", "退朝");
  const idle = await eventually(async () => {
    const v = await view(session);
    return v.lying ? v : null;
  });
  assert.equal(idle.working, "");
  assert.deepEqual(idle.rows, [
    { who: "[兵部]", what: "待命" },
    { who: "[全朝]", what: "退朝" },
  ]);
  // The coalesced save reaches the office server with the whole list.
  const saved = await eventually(async () => {
    const stored = await server("GET", "/api/persistence");
    return stored.governance_dynamics.length === 2 ? stored.governance_dynamics : null;
  });
  assert.deepEqual(
    saved.map((e) => [e.who, e.what]),
    [
      ["兵部", "待命"],
      ["全朝", "退朝"],
    ],
  );
  assert.match(saved[0].date, /^\d{4}-\d{2}-\d{2}$/);
  assert.match(saved[0].time, /^\d{2}:\d{2}:\d{2}$/);
});

check("an edict without an agent service fails visibly and shows its text literally", async ({ session }) => {
  await session.switchTo(shown);
  await session.execute(`
    const input = document.getElementById("message-input");
    input.value = "  <b>出兵</b>  ";
    document.getElementById("imperial-submit").click();`);
  const turn = await eventually(() =>
    session.execute(`
      const turns = document.querySelectorAll("#stream-output-panel .turn");
      const last = turns[turns.length - 1];
      const failure = last.querySelector(".failure");
      return failure && !document.getElementById("message-input").disabled
        ? {question: last.querySelector(".question").textContent, bold: !!last.querySelector("b"),
           failure: failure.textContent, cursor: !!last.querySelector(".cursor")}
        : null;`),
  );
  assert.equal(turn.question, "📜 圣旨：<b>出兵</b>");
  assert.equal(turn.bold, false);
  assert.equal(turn.cursor, false);
  assert.match(turn.failure, /^回复失败: /);
  const rows = (await view(session)).rows.slice(-2);
  assert.deepEqual(rows[0], { who: "[皇帝]", what: "下旨：<b>出兵</b>" });
  assert.equal(rows[1].who, "[系统]");
  assert.match(rows[1].what, /^圣旨回复失败：/);
  // Nothing was answered, so the chat list on the server is still the stored one.
  assert.equal((await server("GET", "/api/persistence")).chat_history.length, 1);
});

check("a screenshot of the court shows the ministers, not a black canvas", async ({ session }) => {
  await session.switchTo(shown);
  // A click on the scene puts the reply panel away.
  await session.click(await session.find("#game-container canvas"));
  assert.equal(await session.execute('return document.getElementById("stream-output-panel").hidden'), true);
  const png = await session.screenshot();
  fs.writeFileSync(path.join(artifacts, "office.png"), png);
  const shot = decodePng(png);
  // The robes' colours, as the artwork generator paints them.
  const robes = { personnel: 0x3a6ec0, revenue: 0x3f9a52, rites: 0x8a4fb8, war: 0xc8402e, justice: 0x5a5a6e, works: 0xc07a28 };
  const counts = Object.fromEntries(Object.keys(robes).map((k) => [k, 0]));
  let dark = 0;
  for (let y = 0; y < shot.height; y += 1)
    for (let x = 0; x < shot.width; x += 1) {
      const [r, g, b] = shot.pixel(x, y);
      if (r + g + b < 30) dark++;
      for (const [name, hex] of Object.entries(robes)) {
        const near = Math.abs(r - (hex >> 16)) + Math.abs(g - ((hex >> 8) & 0xff)) + Math.abs(b - (hex & 0xff)) < 24;
        if (near) counts[name]++;
      }
    }
  for (const [name, n] of Object.entries(counts)) assert.ok(n >= 20, `the ${name} minister's robe shows in ${n} pixels`);
  assert.ok(dark < (shot.width * shot.height) / 2, `${dark} of ${shot.width * shot.height} pixels are black`);
});

check("a reload shows the office server's list", async ({ session }) => {
  await session.switchTo(shown);
  const stored = (await server("GET", "/api/persistence")).governance_dynamics;
  await session.navigate(page);
  const rows = await eventually(async () => {
    const v = await view(session);
    return v.rows.length === stored.length && !v.rows[0].placeholder ? v.rows : null;
  });
  assert.deepEqual(
    rows.map((r) => [r.who, r.what]),
    stored.map((e) => [`[${e.who}]`, e.what]),
  );
});

await runChecks(checks, { binary, world: testWorld(binary), verbose });
