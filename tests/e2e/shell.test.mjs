// End-to-end checks of the real application under X: WebKitWebDriver starts
// the built binary (with test folders and the pages of tests/e2e/pages) and
// these checks drive its windows.
//
//   node tests/e2e/shell.test.mjs <path to the kestro binary>
//
// Prints one line per check and ends with "N passed, M failed".
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { eventually, sleep } from "./webdriver.mjs";
import { readLog, runChecks, testWorld } from "./world.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] || path.join(here, "../../build/src/kestro"));
const pages = path.join(here, "pages");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

// ---- the checks ----

check("the hidden background window's page runs its timers at full rate", async ({ session }) => {
  const main = await session.windowFor("main");
  assert.equal(await session.execute("return document.visibilityState"), "hidden");
  const login = await session.windowFor("login_panel");
  assert.equal(await session.execute("return document.visibilityState"), "visible");

  const ticks = async (handle) => {
    await session.switchTo(handle);
    return session.execute("return window.ticks");
  };
  const before = { main: await ticks(main), login: await ticks(login) };
  await sleep(2000);
  const after = { main: await ticks(main), login: await ticks(login) };
  const hidden = after.main - before.main;
  const visible = after.login - before.login;
  // Counts against counts: a throttled hidden page would manage about one tick a second.
  assert.ok(hidden * 2 >= visible, `hidden page counted ${hidden}, visible page ${visible}`);
  assert.ok(hidden > 20, `hidden page counted only ${hidden}`);
});

check("a page invokes an application command and gets its answer", async ({ session }) => {
  await session.windowFor("main");
  const answer = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__KESTRO__.core.invoke("get_config").then((v) => done({ok: v}), (e) => done({error: String(e)}));`);
  assert.ok(answer.ok, `get_config failed: ${answer.error}`);
  const [url, port, secret] = answer.ok;
  assert.equal(url, "http://localhost:18789");
  assert.equal(port, 30789);
  assert.match(secret, /^[0-9]{6}$/);
});

check("an unknown command is answered with an error text", async ({ session }) => {
  await session.windowFor("login_panel");
  const answer = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__KESTRO__.core.invoke("no_such_command", {}).then((v) => done({ok: v}), (e) => done({error: e}));`);
  assert.equal(answer.error, "Command no_such_command not found");
});

check("an event sent to one window reaches only that window's page", async ({ session }) => {
  const listen = `
    const done = arguments[arguments.length - 1];
    window.e2eGot = [];
    const me = window.__KESTRO__.metadata.currentWindow.label;
    window.__KESTRO__.event.listen("e2e-ping", (e) => window.e2eGot.push(e.payload), {target: me})
      .then(() => done({ok: true}), (e) => done({error: String(e)}));`;
  const login = await session.windowFor("login_panel");
  const first = await session.executeAsync(listen);
  if (first.error && /not allowed|not found/.test(first.error)) return { skip: `events not available: ${first.error}` };
  assert.ok(first.ok, first.error);
  const main = await session.windowFor("main");
  assert.ok((await session.executeAsync(listen)).ok);
  const sent = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__KESTRO__.event.emitTo("login_panel", "e2e-ping", {n: 1, text: "</script>"})
      .then(() => done({ok: true}), (e) => done({error: String(e)}));`);
  if (sent.error && /not allowed/.test(sent.error)) return { skip: `emit_to not granted: ${sent.error}` };
  assert.ok(sent.ok, sent.error);
  await session.switchTo(login);
  const got = await eventually(async () => {
    const g = await session.execute("return window.e2eGot");
    return g.length ? g : null;
  });
  assert.deepEqual(got, [{ n: 1, text: "</script>" }]);
  // A second event, to main itself, goes out after the first had been
  // delivered: had main heard the first, it would have heard it before this one.
  await session.switchTo(main);
  const marker = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__KESTRO__.event.emitTo("main", "e2e-ping", {n: 2})
      .then(() => done({ok: true}), (e) => done({error: String(e)}));`);
  assert.ok(marker.ok, marker.error);
  const heard = await eventually(async () => {
    const g = await session.execute("return window.e2eGot");
    return g.length ? g : null;
  });
  assert.deepEqual(heard, [{ n: 2 }]);
});

check("a link the user clicks opens in the system's browser, not in the window", async ({ session, world }) => {
  await session.windowFor("login_panel");
  await session.click(await session.find("#external"));
  const opened = await eventually(() => fs.existsSync(world.opened) && fs.readFileSync(world.opened, "utf8"));
  assert.equal(opened.trim(), "https://example.com/from-e2e");
  assert.equal(await session.execute("return location.href"), "kestro://localhost/loginstart.html");
});

check("a page loads files of the home folder through the local-file protocol, nothing outside", async ({
  session,
  world,
}) => {
  const file = path.join(world.dirs.home, "Documents", "note e2e.txt");
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, "from the home folder");
  await session.windowFor("login_panel");
  const result = await session.executeAsync(
    `
    const done = arguments[arguments.length - 1];
    const load = (p) => fetch("asset://localhost/" + encodeURIComponent(p))
      .then(async (r) => ({status: r.status, text: await r.text()}), (e) => ({error: String(e)}));
    Promise.all([load(arguments[0]), load("/etc/hostname")]).then(done);`,
    [file],
  );
  assert.deepEqual(result[0], { status: 200, text: "from the home folder" });
  assert.equal(result[1].status, 403);
});

check("a screenshot of the login window shows the page", async ({ session }) => {
  await session.windowFor("login_panel");
  const png = await session.screenshot();
  assert.equal(png.subarray(0, 8).toString("hex"), "89504e470d0a1a0a");
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  assert.ok(width >= 100 && height >= 100, `screenshot is ${width}x${height}`);
  fs.writeFileSync(path.join(artifacts, "login_panel.png"), png);
});

check("a second start hands over to the running application and ends with success", async ({ world }) => {
  const second = spawn(binary, ["--from-second-start"], {
    env: { ...process.env, ...world.env, KESTRO_HEADLESS: "" },
    cwd: world.dirs.home,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  second.stdout.on("data", (d) => (output += d));
  second.stderr.on("data", (d) => (output += d));
  const code = await new Promise((resolve) => second.on("exit", (c) => resolve(c)));
  assert.equal(code, 0, `second start ended with ${code}: ${output}`);
  const log = await eventually(() => {
    const text = readLog(world);
    return /\[单实例\]/.test(text) && text;
  });
  assert.match(log, new RegExp(`收到第二次启动 \\(目录 ${world.dirs.home.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\)`));
  const starts = log.split("\n").filter((l) => l.includes("启动") && l.includes("Kestro 1.1.2"));
  assert.equal(starts.length, 1, "the second start must not have started a second application");
});

// The processes of the application started in `world`, and the web processes below it.
function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}
function applicationPid(world) {
  const mark = `KESTRO_E2E_OPENED=${world.opened}\0`;
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || processName(entry) !== "kestro") continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, "latin1").includes(mark)) return Number(entry);
    } catch {
      // Gone, or not ours to read.
    }
  }
  throw new Error("the application's process was not found");
}
function webProcesses(pid) {
  const found = [];
  const walk = (p) => {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const t of tasks) {
      let children = "";
      try {
        children = fs.readFileSync(`/proc/${p}/task/${t}/children`, "utf8");
      } catch {
        continue;
      }
      for (const c of children.trim().split(/\s+/).filter(Boolean).map(Number)) {
        if (processName(c).startsWith("WebKitWebProces")) found.push(c);
        walk(c);
      }
    }
  };
  walk(pid);
  return found.sort((a, b) => b - a);
}
const logLines = (world, text) => readLog(world).split("\n").filter((l) => l.includes(text));
const deathsOf = (world, label) =>
  logLines(world, `[窗口] ${label} 的网页进程已结束`).map((l) => l.replace(/^.*\[窗口\] /, ""));
const loadsOf = (world, label) => logLines(world, `e2e page loaded in ${label}`).length;

// Last: the automation session ends with the first web process it loses, so
// from there on the check watches the log and the processes.
check("a window whose web process dies reloads its page once; a second death is not reloaded", async ({ world }) => {
  const label = "login_panel";
  const app = applicationPid(world);
  await eventually(() => loadsOf(world, label) === 1);
  const before = webProcesses(app);
  assert.ok(before.length > 0, "the application has no web process");
  for (const pid of before) process.kill(pid, "SIGKILL");
  await eventually(() => deathsOf(world, label).length === 1);
  // The page is back: loaded anew, and its call through the bridge answered.
  await eventually(() => loadsOf(world, label) === 2);

  // The reloaded pages may each have a process of their own by now: every
  // new one is ended until the page's second death is logged.
  const killed = new Set(before);
  await eventually(() => {
    for (const pid of webProcesses(app).filter((p) => !killed.has(p))) {
      killed.add(pid);
      process.kill(pid, "SIGKILL");
    }
    return deathsOf(world, label).length === 2;
  });
  // Each death's line says whether its page is reloaded: the second one's
  // decision is logged with it, no waiting for a reload that is not coming.
  assert.deepEqual(deathsOf(world, label), [
    `${label} 的网页进程已结束 (crashed)，重新加载页面`,
    `${label} 的网页进程已结束 (crashed)`,
  ]);
  assert.equal(loadsOf(world, label), 2);
});

// ---- running them ----

await runChecks(checks, { binary, world: testWorld(binary, { pages }), verbose });
