// End-to-end check of a start on a machine that two accounts share: another
// account's program holds the office port 127.0.0.1:19000 before the
// application starts. The application runs twice: as root, which could end
// that program but must not, and as root without any capability, which can
// neither read nor end it, as an ordinary user could not. Either way the
// program keeps running, the start-up view says which port is taken, and the
// office view says it is unavailable and sends that program nothing.
//
//   node tests/e2e/taken_ports.test.mjs <build folder>
//
// Prints one line per check and ends with "N passed, M failed". Screenshots
// of the start view and the office view go to KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { eventually } from "./webdriver.mjs";
import { PagesApp, pagesWorld, requireBuilt, startStandins } from "./pages_harness.mjs";
import { cloudPost, HOME_MOBILE, signingKey } from "./home_harness.mjs";
import { decodePng } from "./png.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";

const OFFICE_PORT = 19000;
const OTHER_ACCOUNT = "65534";
const NOTICE = `端口 ${OFFICE_PORT} 已被其他程序占用，办公室视图暂不可用`;
const REASON = `端口 ${OFFICE_PORT} 已被其他程序占用`;

// Another account's server on the office port that answers like an office
// server would (CORS open, a status) and prints every request it gets.
const holderScript = `
const http = require("node:http");
const server = http.createServer((req, res) => {
  console.log(JSON.stringify({ method: req.method, path: req.url, origin: req.headers.origin || null }));
  res.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" });
  res.end(JSON.stringify({ state: "war", detail: "另一个账户的服务器", updated_at: new Date().toISOString() }));
});
server.listen(${OFFICE_PORT}, "127.0.0.1", () => console.log("listening"));
`;

function whyNot() {
  if (process.getuid() !== 0) return "giving the port to another account takes root";
  if (spawnSync("setpriv", ["--version"]).status !== 0) return "setpriv is not installed";
  return null;
}

async function startHolder() {
  const child = spawn(
    "setpriv",
    [`--reuid=${OTHER_ACCOUNT}`, `--regid=${OTHER_ACCOUNT}`, "--clear-groups", process.execPath, "-e", holderScript],
    { stdio: ["ignore", "pipe", "pipe"], cwd: "/" },
  );
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  const requests = [];
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (line === "listening") resolve();
      else if (line.startsWith("{")) requests.push(JSON.parse(line));
    });
    child.once("exit", (code) => reject(new Error(`the other account's server ended (${code}): ${errors}`)));
  });
  return {
    requests,
    alive: () => child.exitCode === null && child.signalCode === null,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
    },
  };
}

// A picture of the current window: saved, and sampled so that an empty
// (all one colour) window does not pass for a view.
async function picture(app, name) {
  const file = path.join(artifacts, name);
  await app.screenshot(file);
  const { width, height, pixel } = decodePng(fs.readFileSync(file));
  const colours = new Set();
  for (let y = 0; y < height; y += 17) for (let x = 0; x < width; x += 13) colours.add(pixel(x, y).join(","));
  assert.ok(colours.size > 8, `${name} shows something (${colours.size} colours)`);
  return file;
}

const inFrame = (body) => `const f = document.getElementById("office-frame");
  const d = f && f.contentWindow && f.contentWindow.document;
  if (!d || d.readyState !== "complete") return null;
  ${body}`;

// How the application is started, and the clean-up's line that says it left
// the holder alone: with root's rights it sees the holder's id, without them
// it sees a holder it may not look at.
const MODES = [
  { name: "as root", tag: "root", launcher: undefined, left: new RegExp(`端口 ${OFFICE_PORT} 被其他用户的程序占用 \\(PID \\d+\\)，不结束它`) },
  {
    name: "as root without capabilities",
    tag: "no-capabilities",
    launcher: ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"],
    left: new RegExp(`端口 ${OFFICE_PORT} 被无法查看的程序占用，不结束它`),
  },
];

async function check(standins, mode) {
  const key = signingKey(build);
  const login = await cloudPost(standins, key, "/loginApi/v1/loginByMobile", { mobile: HOME_MOBILE, verifyCode: standins.info.login_code });
  const holder = await startHolder();
  let app;
  let world;
  try {
    // The start-up waits in the agent service's initialisation until the
    // start view has been looked at, so the view is there when the office
    // server gives the port up.
    world = pagesWorld(binary, standins, (dirs) => ({ FAKE_ZODUZ_INIT_HOLD: path.join(dirs.tmp, "start-up-released") }), {
      launcher: mode.launcher,
    });
    const folder = path.join(world.dirs.data, "com.kestro.ai");
    fs.mkdirSync(folder, { recursive: true });
    const keys = { token: login.token, userId: login.userId, isLoginCheck: true, userInfo: { userId: login.userId, mobile: HOME_MOBILE } };
    fs.writeFileSync(path.join(folder, "store.json"), JSON.stringify(keys));
    app = await new PagesApp(world, verbose).start();

    await app.window("login_panel");
    const shown = await app.waitForText("#start-notices", /端口/, 120000);
    assert.equal(shown, NOTICE);
    assert.notEqual(await app.run('return document.getElementById("start-view").dataset.state;'), "failed", "the start-up goes on");
    await picture(app, `taken-ports-${mode.tag}-start-view.png`);
    assert.ok(holder.alive(), "the other account's server still runs");
    fs.writeFileSync(world.env.FAKE_ZODUZ_INIT_HOLD, "");

    await app.window("home_panel");
    await app.waitForElement("#home-nav", 120000);
    await app.run('location.hash = "#/office"; return null;');
    const unavailable = await eventually(
      () => app.run(inFrame('const n = d.getElementById("office-unavailable"); return n ? n.textContent : null;')),
      60000,
    );
    assert.equal(unavailable, `办公室视图暂不可用${REASON}`);
    // The scene is up, its polls and its lists' load have had their turn:
    // none of them went to the port.
    await eventually(() => app.run(inFrame('return d.getElementById("game-container").dataset.renderer || null;')), 60000);
    assert.deepEqual(
      await app.run(inFrame('const i = d.getElementById("message-input"); return [i.disabled, i.placeholder];')),
      [true, "办公室视图暂不可用"],
    );
    await picture(app, `taken-ports-${mode.tag}-office-view.png`);
    assert.deepEqual(holder.requests, [], "the office view sent nothing to the other account's server");
    assert.deepEqual(
      await app.run('return await window.__KESTRO__.core.invoke("get_office_server_state");'),
      { serving: false, error: REASON },
    );
    assert.match(app.log(), new RegExp(`\\[Office Server\\] 绑定端口 ${OFFICE_PORT} 失败`));
    assert.match(app.log(), mode.left);
    assert.ok(holder.alive(), "the other account's server still runs");
  } catch (e) {
    if (app) await app.screenshot(path.join(artifacts, `taken-ports-${mode.tag}-failed.png`));
    if (world) console.log(`    kept for inspection: ${world.root}`);
    throw e;
  } finally {
    if (app) await app.stop();
    await holder.stop();
  }
  world.cleanup();
}

async function main() {
  requireBuilt(build);
  const name = (mode) =>
    `another account holds the office port, ${mode.name}: it keeps running, the start view says so, the office view says it is unavailable and sends it nothing`;
  const skip = whyNot();
  if (skip) {
    for (const mode of MODES) console.log(`skip - ${name(mode)} (${skip})`);
    console.log("0 passed, 0 failed");
    return;
  }
  let standins;
  let passed = 0;
  let failed = 0;
  try {
    standins = await startStandins(build);
    for (const mode of MODES) {
      try {
        await check(standins, mode);
        passed++;
        console.log(`ok - ${name(mode)}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${name(mode)}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}`);
      }
    }
  } finally {
    if (standins) await standins.stop();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

await main();
