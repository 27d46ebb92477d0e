// End-to-end checks of the office view in the real application: its
// embedded pages, its office status server on 127.0.0.1:19000, a window
// navigated to the office page.
//
//   node tests/e2e/office.test.mjs <path to the kestro binary>
//
// Prints one line per check and ends with "N passed, M failed".
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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
const agentService = "http://127.0.0.1:18925";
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
  "![奏折](https://example.com/pixel.gif?data=secret)",
].join("\n\n");
// Nesting the Markdown renderer's recursion cannot take.
const deepAnswer = ">".repeat(10_000);

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

let shown;

check("the office page loads with its court, its stored chat and an empty activity list", async ({ session }) => {
  await eventually(() => server("GET", "/status"));
  // The store's key comes from the keyring in the background, a moment after
  // the start: until then the lists are answered as not there yet.
  await eventually(() => server("GET", "/api/persistence"));
  await server("POST", "/api/dynamics", []);
  await server("POST", "/api/chat-history", [
    { question: "<i>奏</i>", answer: hostileAnswer, time: 1 },
    { question: "深", answer: deepAnswer, time: 2 },
  ]);
  shown = await session.windowFor("login_panel");
  // The login window's own page may still be loading when it is found; a
  // navigation started then can return with that page still in place.
  await eventually(() => session.execute('return document.readyState === "complete"'));
  await session.navigate(page);
  await eventually(() => session.execute(`return location.href === "${page}" && document.readyState === "complete"`));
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

// Counts in `window.pictures` what is drawn on the court's canvas, by either renderer.
const countPictures = `
  const stage = document.querySelector("#game-container canvas");
  window.pictures = 0;
  const counted = (proto, name) => {
    const real = proto[name];
    proto[name] = function (...args) {
      if (this.canvas === stage) window.pictures += 1;
      return real.apply(this, args);
    };
  };
  counted(CanvasRenderingContext2D.prototype, "drawImage");
  counted(WebGLRenderingContext.prototype, "drawElements");
  counted(WebGLRenderingContext.prototype, "drawArrays");
  return !!stage;`;

check("a still court draws nothing, nor a hidden one; shown again it is drawn", async ({ session }) => {
  await session.switchTo(shown);
  assert.ok(await session.execute(countPictures), "the court has a canvas");
  // With the page's clock held, nothing in the court moves any more. The
  // engine's loop reads the clock at every step, so the reads count steps.
  await session.execute(
    "const held = performance.now(); window.clockReads = 0; performance.now = () => { window.clockReads += 1; return held; }; return null;",
  );
  // The first step on the held clock may still draw what changed before it.
  await eventually(() => session.execute("return window.clockReads >= 10;"));
  await session.execute("window.pictures = 0; window.clockReads = 0; return null;");
  await eventually(() => session.execute("return window.clockReads >= 60;"));
  const still = await session.execute("return window.pictures;");
  await session.execute("delete performance.now; return null;");
  assert.equal(still, 0, "drawing calls on the canvas of a still court");

  await session.execute('await window.__KESTRO__.core.invoke("plugin:window|hide", { label: "login_panel" }); return null;');
  try {
    await eventually(() => session.execute('return document.visibilityState === "hidden";'));
    // The engine stops its loop while the document is hidden: no step comes
    // to count, and the wait only gives a stray drawing time to show.
    await session.execute("window.pictures = 0; return null;");
    await sleep(1500);
    assert.equal(await session.execute("return window.pictures;"), 0, "drawing calls on the canvas of a hidden court");
  } finally {
    await session.execute('await window.__KESTRO__.core.invoke("plugin:window|show", { label: "login_panel" }); return null;');
  }
  await eventually(() => session.execute('return document.visibilityState === "visible" && window.pictures > 0;'));
});

check("the office page ends its game when its document goes, and empties the canvases and pictures it held", async ({ session }) => {
  await session.switchTo(shown);
  // What the page makes is recorded before its scripts run.
  const inFrame = await writtenFrame(
    session,
    "ending-office",
    // The canvases and pictures of the game, from when the engine's script
    // has run (which tests the browser with some of its own as it loads,
    // out of the page's reach).
    `w.canvases = [];
      w.pictures = [];
      const RealImage = w.Image;
      const record = () => {
        const getContext = w.HTMLCanvasElement.prototype.getContext;
        w.HTMLCanvasElement.prototype.getContext = function (...args) {
          if (!w.canvases.includes(this)) w.canvases.push(this);
          return getContext.apply(this, args);
        };
        w.Image = function (...args) {
          const picture = new RealImage(...args);
          w.pictures.push(picture);
          return picture;
        };
        w.Image.prototype = RealImage.prototype;
      };
      if (w.Phaser) record();
      else
        Object.defineProperty(w, "Phaser", {
          configurable: true,
          set(engine) {
            Object.defineProperty(w, "Phaser", { value: engine, writable: true, configurable: true });
            record();
          },
        });`,
  );
  await eventually(() => inFrame("return !!d.getElementById('game-container').dataset.renderer && w.pictures.some((p) => p.complete && p.naturalWidth > 0);"));
  await session.execute(`
    const w = document.getElementById("ending-office").contentWindow;
    window.ending = { canvases: w.canvases, pictures: w.pictures, stage: w.document.querySelector("#game-container canvas") };
    document.getElementById("ending-office").remove();
    return null;`);
  const left = await session.execute(`
    const e = window.ending;
    delete window.ending;
    return {
      pixels: e.canvases.reduce((sum, c) => sum + c.width * c.height, 0),
      canvases: e.canvases.length,
      stageInPage: e.stage.isConnected || e.stage.parentNode !== null,
      picturePixels: e.pictures.filter((p) => p.getAttribute("src")).reduce((sum, p) => sum + p.naturalWidth * p.naturalHeight, 0),
      made: e.pictures.length,
    };`);
  assert.ok(left.canvases > 0 && left.made > 0, JSON.stringify(left));
  // The engine's own 4 by 1 picture, made as the game starts to test the
  // browser's blending and out of the page's reach, is all a picture may
  // still hold.
  assert.ok(left.picturePixels <= 4, JSON.stringify(left));
  assert.deepEqual(left, { pixels: 0, canvases: left.canvases, stageInPage: false, picturePixels: left.picturePixels, made: left.made });
});

check("markup and script links in a stored reply stay inert; a web link opens in the system's browser; a web image loads on a click", async ({
  session,
  world,
}) => {
  await session.switchTo(shown);
  // A stored reply is drawn as Markdown once it comes into view: the first
  // is far above the panel's end, where the page leaves it at load.
  assert.equal(await session.execute('return !!document.querySelector("#stream-output-panel strong")'), false);
  await session.execute('document.getElementById("stream-output-panel").scrollTop = 0;');
  await eventually(() => session.execute('return !!document.querySelector("#stream-output-panel strong")'));
  const panel = await session.execute(`
    const p = document.getElementById("stream-output-panel");
    const replies = p.querySelectorAll(".reply");
    return {
      hidden: p.hidden, questions: [...p.querySelectorAll(".question")].map((q) => q.textContent),
      strong: !!p.querySelector("strong"),
      active: p.querySelectorAll("script, iframe, [onerror], i").length, imgs: p.querySelectorAll("img[src]").length,
      links: [...p.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
      asks: [...p.querySelectorAll(".remote-image")].map((i) => i.textContent),
      deep: replies[1] ? replies[1].textContent === ">".repeat(10000) : null,
      hit: window.hit ?? null,
    };`);
  assert.deepEqual(panel, {
    hidden: false,
    questions: ["📜 圣旨：<i>奏</i>", "📜 圣旨：深"],
    strong: true,
    active: 0,
    imgs: 0,
    links: [["官网", "https://example.com/from-office"]],
    asks: ["🖼 点击显示图片「奏折」https://example.com/pixel.gif?data=secret"],
    deep: true,
    hit: null,
  });
  await session.execute(`
    const p = document.getElementById("stream-output-panel");
    p.scrollTop = p.querySelector(".remote-image").offsetTop - 40;`);
  fs.writeFileSync(path.join(artifacts, "office-stored-reply.png"), await session.screenshot());
  // The script link is plain text: clicking it does nothing.
  await session.execute(`
    const p = document.getElementById("stream-output-panel");
    for (const el of p.querySelectorAll(".reply *")) if (el.textContent === "恶意") el.click();`);
  await session.click(await session.find("#stream-output-panel a"));
  const opened = await eventually(() => fs.existsSync(world.opened) && fs.readFileSync(world.opened, "utf8"));
  assert.equal(opened.trim(), "https://example.com/from-office");
  assert.equal(await session.execute("return location.href"), page);
  assert.equal(await session.execute("return window.hit ?? null"), null);
  // Asked for, the image takes its placeholder's place (it finds no network here).
  await session.click(await session.find("#stream-output-panel .remote-image"));
  const img = await session.execute(`
    const img = document.querySelector("#stream-output-panel img");
    return img && [img.getAttribute("src"), img.alt, !!document.querySelector(".remote-image")];`);
  assert.deepEqual(img, ["https://example.com/pixel.gif?data=secret", "奏折", false]);
  assert.equal(await session.execute("return location.href"), page);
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
  assert.equal((await server("GET", "/api/persistence")).chat_history.length, 2);
});

// The stand-in agent service on the port the office server forwards edicts
// to. Started only from here on, so the edict above met no service. In the
// world's environment it is one of the world's processes, which the run
// ends with the application.
async function startAgentService(world) {
  const program = path.resolve(path.dirname(binary), "../tests/fakes/kestro.exe");
  const child = spawn(program, ["app", "--host", "127.0.0.1", "--port", "18925"], {
    env: { ...process.env, ...world.env },
    stdio: "ignore",
  });
  child.unref();
  await eventually(async () => (await fetch(`${agentService}/`)).ok);
}
async function agentControl(route, body) {
  const response = await fetch(agentService + route, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${route}: ${response.status}`);
  return response.json();
}
const event = (value) => `data: ${JSON.stringify(value)}\n\n`;
const announce = (id, type) => event({ object: "message", type, id, status: "in_progress" });
const delta = (msgId, text) => event({ object: "content", type: "text", delta: true, msg_id: msgId, text });

// Sends an edict by a click on the send button, with the reply area of its
// turn watched: every render of it is logged with its time, its text,
// whether the cursor still shows and whether the panel is on screen.
// Resolves once the turn has ended (the box is usable again).
async function sendWatched(session, question) {
  await session.execute(
    `
    window.renders = [];
    const panel = document.getElementById("stream-output-panel");
    const turns = panel.querySelectorAll(".turn").length;
    const watcher = new MutationObserver((records) => {
      const turn = panel.querySelectorAll(".turn")[turns];
      const reply = turn && turn.querySelector(".reply");
      if (!reply || !records.some((r) => r.target === reply)) return;
      window.renders.push({ at: performance.now(), text: reply.textContent.trim(), html: reply.innerHTML,
                            cursor: !!turn.querySelector(".cursor"), shown: getComputedStyle(panel).display !== "none" });
    });
    watcher.observe(panel, { childList: true, subtree: true, characterData: true });
    window.stopWatching = () => watcher.disconnect();
    document.getElementById("message-input").value = arguments[0];`,
    [question],
  );
  await session.click(await session.find("#imperial-submit"));
  await eventually(() => session.execute('return document.getElementById("message-input").disabled === false'));
  return session.execute(`
    window.stopWatching();
    const panel = document.getElementById("stream-output-panel");
    const turns = panel.querySelectorAll(".turn");
    const last = turns[turns.length - 1];
    return { renders: window.renders, reply: last.querySelector(".reply").textContent.trim(),
             cursor: !!last.querySelector(".cursor"), failure: !!last.querySelector(".failure"),
             shown: getComputedStyle(panel).display !== "none" };`);
}

check("an edict's answer streams in piece by piece; reasoning, broken lines and an unfinished last line stay out", async ({
  session,
  world,
}) => {
  await session.switchTo(shown);
  await startAgentService(world);
  const storedChats = (await server("GET", "/api/persistence")).chat_history.length;
  await agentControl("/__fake/chat-script", {
    pause_ms: 400,
    pieces: [
      announce("r1", "reasoning"),
      delta("r1", "先想一想"),
      announce("a1", "message"),
      delta("a1", "**准奏**，"),
      "data: {not json\n\n",
      delta("a1", "兵部即刻出征。"),
      "data: [DONE]\n\n",
      // The stream ends inside this line: it is never finished, so never read.
      `data: ${JSON.stringify({ object: "content", type: "text", delta: true, msg_id: "a1", text: "未完" })}`,
    ],
  });
  const turn = await sendWatched(session, "出兵");
  assert.deepEqual(
    { reply: turn.reply, cursor: turn.cursor, failure: turn.failure },
    { reply: "准奏，兵部即刻出征。", cursor: false, failure: false },
  );
  // The first piece showed, with the cursor, before the second arrived.
  const partial = turn.renders.find((r) => r.text === "准奏，");
  assert.ok(partial, `renders: ${JSON.stringify(turn.renders.map((r) => r.text))}`);
  assert.ok(partial.cursor && partial.html.includes("<strong>准奏</strong>"), JSON.stringify(partial));
  // The last drawing is the whole reply (the one at the stream's end puts in only what changed).
  assert.equal(turn.renders.at(-1).text, "准奏，兵部即刻出征。");
  // Sent by the button, the reply streams into the panel on screen and stays there.
  assert.deepEqual(
    turn.renders.map((r) => r.shown),
    turn.renders.map(() => true),
  );
  assert.equal(turn.shown, true);
  fs.writeFileSync(path.join(artifacts, "office-reply.png"), await session.screenshot());

  const rows = (await view(session)).rows.slice(-2);
  assert.deepEqual(rows, [
    { who: "[皇帝]", what: "下旨：出兵" },
    { who: "[🎩]", what: "**准奏**，兵部即刻出征。" },
  ]);
  const chats = await eventually(async () => {
    const list = (await server("GET", "/api/persistence")).chat_history;
    return list.length === storedChats + 1 ? list : null;
  });
  assert.deepEqual(
    { question: chats.at(-1).question, answer: chats.at(-1).answer },
    { question: "出兵", answer: "**准奏**，兵部即刻出征。" },
  );
  // The office server put the edict behind its instruction text.
  const asked = (await agentControl("/__fake/requests")).filter((r) => r.path === "/api/console/chat").at(-1);
  const text = JSON.parse(asked.body).input.at(-1).content[0].text;
  assert.ok(text.endsWith("\n\n出兵"), text.slice(-40));
});

check("a fast stream is drawn at most once per 80 ms and in full at its end", async ({ session }) => {
  await session.switchTo(shown);
  const characters = [..."一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉"];
  await agentControl("/__fake/chat-script", {
    pause_ms: 10,
    pieces: [announce("a2", "message"), ...characters.map((c) => delta("a2", c)), "data: [DONE]\n\n"],
  });
  const turn = await sendWatched(session, "点兵");
  assert.equal(turn.reply, characters.join(""));
  assert.equal(turn.renders.at(-1).text, characters.join(""));
  // Every render but the last one at the stream's end waited out its 80 ms.
  const gaps = turn.renders.slice(0, -1).map((r, i, all) => (i === 0 ? Infinity : r.at - all[i - 1].at));
  assert.ok(
    gaps.every((g) => g >= 79),
    `renders at ${turn.renders.map((r) => Math.round(r.at)).join(", ")} ms`,
  );
  assert.ok(turn.renders.length < characters.length, `${turn.renders.length} renders for ${characters.length} pieces`);
});

check("a reply the renderer is stuck on leaves the page answering a click, and is shown and saved as its text", async ({ session }) => {
  await session.switchTo(shown);
  // Markdown is rendered by the page's worker alone: the page has no renderer of its own.
  assert.equal(await session.execute("return typeof window.marked"), "undefined");
  // A run of "!" takes the renderer time that grows with its square: seconds
  // here. The stream is held open after it until the check lets it go, so
  // the click below lands while the reply still streams.
  const hostile = "!".repeat(90_000);
  const release = path.join(artifacts, "office-hostile-release");
  fs.rmSync(release, { force: true });
  await agentControl("/__fake/chat-script", {
    hold_file: release,
    pieces: [announce("h1", "message") + delta("h1", hostile), delta("h1", "完"), "data: [DONE]\n\n"],
  });
  await session.execute(`
    document.getElementById("message-input").value = "惊叹";
    document.getElementById("imperial-submit").click();`);
  const lastTurn = `
    const panel = document.getElementById("stream-output-panel");
    const turns = panel.querySelectorAll(".turn");
    const last = turns[turns.length - 1];`;
  // Its first draft, shown as text once the renderer ran out of time on it.
  await eventually(() =>
    session.execute(`${lastTurn}
      const plain = last.querySelector(".reply .plain-reply");
      return !!plain && plain.textContent.length === 90000 && !!last.querySelector(".cursor");`),
  );
  fs.writeFileSync(path.join(artifacts, "office-hostile-reply.png"), await session.screenshot());
  await session.click(await session.find("#game-container canvas"));
  assert.deepEqual(
    await session.execute(`${lastTurn} return { hidden: panel.hidden, streaming: !!last.querySelector(".cursor") };`),
    { hidden: true, streaming: true },
  );
  fs.writeFileSync(release, "");
  const ended = await eventually(() =>
    session.execute(`${lastTurn}
      return document.getElementById("message-input").disabled ? null
        : { plain: !!last.querySelector(".reply .plain-reply"), text: last.querySelector(".reply").textContent, cursor: !!last.querySelector(".cursor") };`),
  );
  assert.deepEqual(ended, { plain: true, text: hostile + "完", cursor: false });
  const saved = await eventually(async () => {
    const list = (await server("GET", "/api/persistence")).chat_history;
    return list.at(-1).question === "惊叹" ? list.at(-1) : null;
  });
  assert.equal(saved.answer, hostile + "完");
});

check("a reply made only of reasoning adds no entry and no chat record", async ({ session }) => {
  await session.switchTo(shown);
  const before = await server("GET", "/api/persistence");
  await agentControl("/__fake/chat-script", {
    pause_ms: 50,
    pieces: [announce("r3", "reasoning"), delta("r3", "只是想想"), delta("r3", "，不作答"), "data: [DONE]\n\n"],
  });
  const turn = await sendWatched(session, "议事");
  assert.deepEqual(
    { reply: turn.reply, cursor: turn.cursor, failure: turn.failure },
    { reply: "", cursor: false, failure: false },
  );
  assert.deepEqual((await view(session)).rows.at(-1), { who: "[皇帝]", what: "下旨：议事" });
  // The next answered edict saves the whole list: the silent turn is not in it.
  await agentControl("/__fake/chat-script", { pause_ms: 10, pieces: [announce("a4", "message"), delta("a4", "遵旨")] });
  await sendWatched(session, "退朝");
  const chats = await eventually(async () => {
    const list = (await server("GET", "/api/persistence")).chat_history;
    return list.length !== before.chat_history.length ? list : null;
  });
  assert.deepEqual(
    chats.map((c) => c.question),
    [...before.chat_history.map((c) => c.question), "退朝"],
  );
  assert.deepEqual((await view(session)).rows.slice(-3), [
    { who: "[皇帝]", what: "下旨：议事" },
    { who: "[皇帝]", what: "下旨：退朝" },
    { who: "[🎩]", what: "遵旨" },
  ]);
});

check("a screenshot of the court shows the ministers, not a black canvas", async ({ session }) => {
  await session.switchTo(shown);
  // A click on the scene puts the reply panel away.
  await session.click(await session.find("#game-container canvas"));
  assert.equal(await session.execute('return document.getElementById("stream-output-panel").hidden'), true);
  // The robes' colours, as the artwork generator paints them.
  const robes = { personnel: 0x3a6ec0, revenue: 0x3f9a52, rites: 0x8a4fb8, war: 0xc8402e, justice: 0x5a5a6e, works: 0xc07a28 };
  const look = (png) => {
    const shot = decodePng(png);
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
    return { counts, dark, pixels: shot.width * shot.height };
  };
  // The panel leaves the picture with the next frame the view paints, which
  // a loaded machine paints late: the last of the screenshots until then counts.
  let seen;
  await eventually(async () => {
    const png = await session.screenshot();
    fs.writeFileSync(path.join(artifacts, "office.png"), png);
    seen = look(png);
    return Object.values(seen.counts).every((n) => n >= 20);
  }).catch(() => undefined);
  assert.ok(seen, "no screenshot could be taken");
  const { counts, dark, pixels } = seen;
  for (const [name, n] of Object.entries(counts)) assert.ok(n >= 20, `the ${name} minister's robe shows in ${n} pixels`);
  assert.ok(dark < pixels / 2, `${dark} of ${pixels} pixels are black`);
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

// An ordinary reply as an agent writes it: a link by a reference defined
// at its end, a list that starts at 3, aligned columns, a task list and a
// web picture with marks in its description.
const ordinaryReply = [
  "准奏。依[兵部][war]所议，办理如下：",
  "3. 调兵 **三千**\n4. 筹粮 `五万石`\n5. 修城",
  "| 事项 | 负责 | 期限 |\n|:--|:-:|--:|\n| 调兵 | 兵部 | 三日 |\n| 筹粮 | 户部 | 十日 |",
  "- [x] 拟旨\n- [ ] 用印",
  "![边关 *地图*](https://example.com/map.png)",
  '[war]: https://example.com/war "兵部"',
].join("\n\n");

check("on a reload, a stored ordinary reply in view is drawn as its Markdown, all of it", async ({ session }) => {
  await session.switchTo(shown);
  const stored = (await server("GET", "/api/persistence")).chat_history;
  await server("POST", "/api/chat-history", [...stored, { question: "办理", answer: ordinaryReply, time: Date.now() }]);
  await session.navigate(page);
  // The page opens its panel at its end, where this record is.
  const drawn = await eventually(() =>
    session.execute(`
      const replies = document.querySelectorAll("#stream-output-panel .reply");
      const reply = replies[replies.length - 1];
      if (!reply || !reply.querySelector("ol")) return null;
      const placeholder = reply.querySelector(".remote-image");
      return {
        links: [...reply.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.title]),
        start: reply.querySelector("ol").start,
        items: [...reply.querySelectorAll("ol li")].map((li) => li.textContent),
        align: [...reply.querySelectorAll("th")].map((th) => getComputedStyle(th).textAlign.replace(/^-webkit-/, "")),
        tasks: [...reply.querySelectorAll("li input")].map((box) => [box.type, box.checked, box.disabled]),
        picture: placeholder && [placeholder.tabIndex, placeholder.getAttribute("data-alt"), placeholder.textContent],
        plain: !!reply.querySelector(".plain-reply"),
        raw: reply.textContent.includes("[war]") || reply.textContent.includes("**"),
      };`),
  );
  assert.deepEqual(drawn, {
    links: [["兵部", "https://example.com/war", "兵部"]],
    start: 3,
    items: ["调兵 三千", "筹粮 五万石", "修城"],
    align: ["left", "center", "right"],
    tasks: [
      ["checkbox", true, true],
      ["checkbox", false, true],
    ],
    picture: [0, "边关 地图", "🖼 点击显示图片「边关 地图」https://example.com/map.png"],
    plain: false,
    raw: false,
  });
  // The keyboard reaches the picture's placeholder.
  assert.equal(await session.execute(`
    const p = document.querySelector("#stream-output-panel .turn:last-child .remote-image");
    p.focus();
    return document.activeElement === p;`), true);
  await eventually(() => session.execute('return getComputedStyle(document.getElementById("loading-overlay")).display === "none"'));
  await session.execute(`
    const panel = document.getElementById("stream-output-panel");
    const turn = panel.querySelector(".turn:last-child");
    panel.scrollTop += turn.getBoundingClientRect().top - panel.getBoundingClientRect().top - 8;`);
  fs.writeFileSync(path.join(artifacts, "office-ordinary-reply.png"), await session.screenshot());
  await session.execute('const panel = document.getElementById("stream-output-panel"); panel.scrollTop = panel.scrollHeight;');
  fs.writeFileSync(path.join(artifacts, "office-ordinary-reply-end.png"), await session.screenshot());
});

// An office page in a frame of the window's page, whose document the host
// writes, so that `prepare` (a script body with the frame's window as `w`)
// runs before the page's own scripts. Answers a runner of script bodies
// with the frame's window as `w` and its document as `d`.
async function writtenFrame(session, id, prepare) {
  await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    fetch("/office.html").then((r) => r.text()).then((html) => {
      const frame = document.createElement("iframe");
      frame.id = ${JSON.stringify(id)};
      frame.style.cssText = "position: fixed; inset: 0; width: 1280px; height: 932px; border: 0; z-index: 100";
      document.body.append(frame);
      const doc = frame.contentDocument;
      doc.open();
      doc.write(html);
      const w = frame.contentWindow;
      ${prepare}
      doc.close();
      done(true);
    }, (e) => done(String(e)));`);
  return (body, args = []) =>
    session.execute(`const w = document.getElementById(${JSON.stringify(id)}).contentWindow; const d = w.document; ${body}`, args);
}

// A frame whose loads of the stored lists fail while `w.failLoads` is set,
// counted in `w.loadTries`. The page hands its requests to the shell as
// Request objects, so the frame's Request is where a load is made to fail.
const frameWithFailingLoads = (session) =>
  writtenFrame(
    session,
    "failing-office",
    `w.failLoads = true;
      w.loadTries = 0;
      w.Request = new Proxy(w.Request, {
        construct(Real, args) {
          const request = new Real(...args);
          if (request.url.endsWith("/api/persistence")) {
            w.loadTries += 1;
            if (w.failLoads) throw new TypeError("Load failed");
          }
          return request;
        },
      });`,
  );

check("after failed loads of the stored lists the frame saves nothing over them; the load that succeeds keeps them", async ({
  session,
}) => {
  await session.switchTo(shown);
  const lists = (stored) => ({
    dynamics: stored.governance_dynamics.map((e) => e.what),
    chats: stored.chat_history.map((c) => c.question),
  });
  const before = await server("GET", "/api/persistence");
  assert.ok(before.governance_dynamics.length > 2 && before.chat_history.length > 1, JSON.stringify(before).slice(0, 200));
  const inFrame = await frameWithFailingLoads(session);
  // The load at the start failed; the scene is up.
  await eventually(() => inFrame("return w.loadTries >= 1 && d.getElementById('game-container').dataset.renderer"));
  assert.deepEqual(
    await inFrame('return [...d.querySelectorAll("#governance-dynamics-list .dynamics-row")].map((r) => r.textContent)'),
    ["百官已列队恭候，", "奏章都堆成山啦，", "快来执掌roza，", "体验一把当皇上的快乐！"],
  );
  // An answered edict in the frame: an activity entry, a reply, a chat record.
  await agentControl("/__fake/chat-script", { pause_ms: 10, pieces: [announce("a5", "message"), delta("a5", "框中遵旨")] });
  await inFrame('d.getElementById("message-input").value = "框中下旨"; d.getElementById("imperial-submit").click();');
  await eventually(() =>
    inFrame('return !d.getElementById("message-input").disabled && d.querySelector("#stream-output-panel .reply").textContent.includes("框中遵旨")'),
  );
  // Well past the coalesced activity save: the stored lists are as they were.
  await sleep(1500);
  assert.deepEqual(lists(await server("GET", "/api/persistence")), lists(before));

  // The answered polls have tried the load again, and will once it succeeds.
  assert.ok(await inFrame("return w.loadTries >= 2"));
  await inFrame("w.failLoads = false;");
  const expected = {
    dynamics: [...lists(before).dynamics, "下旨：框中下旨", "框中遵旨"].slice(-100),
    chats: [...lists(before).chats, "框中下旨"].slice(-50),
  };
  let after;
  await eventually(async () => {
    after = lists(await server("GET", "/api/persistence"));
    return JSON.stringify(after) === JSON.stringify(expected);
  }).catch(() => undefined);
  assert.deepEqual(after, expected);
  // The frame shows the stored turns, then its own.
  const questions = await inFrame('return [...d.querySelectorAll("#stream-output-panel .question")].map((q) => q.textContent)');
  assert.deepEqual(questions, expected.chats.map((q) => `📜 圣旨：${q}`));
  fs.writeFileSync(path.join(artifacts, "office-frame-after-load.png"), await session.screenshot());
  await session.execute('document.getElementById("failing-office").remove()');
});

check("after many long replies a new one is still stored: the oldest records make room for it", async ({ session }) => {
  await session.switchTo(shown);
  // Stored records the office server accepted, near its body limit together.
  const earlier = Array.from({ length: 49 }, (_, i) => ({ question: `旧奏${i}`, answer: "臣".repeat(10_000), time: i }));
  await server("POST", "/api/chat-history", earlier);
  await session.navigate(page);
  await eventually(() => session.execute('return document.querySelectorAll("#stream-output-panel .question").length === 49'));
  // With this reply the whole list is well over the limit.
  const piece = "奏".repeat(40_000);
  await agentControl("/__fake/chat-script", {
    pause_ms: 10,
    pieces: [announce("a6", "message"), ...Array.from({ length: 6 }, () => delta("a6", piece))],
  });
  await session.execute(`
    document.getElementById("message-input").value = "长奏";
    document.getElementById("imperial-submit").click();`);
  await eventually(() =>
    session.execute(`
      const replies = document.querySelectorAll("#stream-output-panel .reply");
      return !document.getElementById("message-input").disabled && replies[replies.length - 1].textContent.length >= 240000;`),
  );
  let stored;
  await eventually(async () => {
    stored = (await server("GET", "/api/persistence")).chat_history;
    return stored.at(-1)?.question === "长奏";
  }).catch(() => undefined);
  assert.equal(stored.at(-1)?.question, "长奏", `the last stored record: ${stored.at(-1)?.question}`);
  assert.equal(stored.at(-1).answer, piece.repeat(6));
  // The newest of the earlier records stay, in order; the oldest gave way.
  const kept = stored.slice(0, -1).map((r) => r.question);
  assert.ok(kept.length > 0 && kept.length < 49, `${kept.length} earlier records kept`);
  assert.deepEqual(kept, earlier.slice(-kept.length).map((r) => r.question));
  assert.ok(Buffer.byteLength(JSON.stringify(stored)) <= 2 * 1024 * 1024);
  fs.writeFileSync(path.join(artifacts, "office-long-replies.png"), await session.screenshot());
});

await runChecks(checks, { binary, world: testWorld(binary), verbose });
