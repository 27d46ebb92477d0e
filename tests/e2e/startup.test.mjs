// End-to-end checks of the application's start-up as the hidden window
// `main` takes part in it, against the stand-ins (tests/fakes): what main
// does before the login window hands over, what it does after a log-in, and
// a start-up with a stale login token.
//
//   node tests/e2e/startup.test.mjs <build folder>
//
// Prints one line per check and ends with "N passed, M failed". A failing
// check leaves a screenshot of its window in KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { eventually, sleep } from "./webdriver.mjs";
import { PagesApp, pagesWorld, processesOf, requireBuilt, startStandins } from "./pages_harness.mjs";
import { cloudPost, signingKey, storeGet, zoduz } from "./home_harness.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";

const MOBILE = "13900000000";
// The routes the login window calls before any hand-over; every other one
// would come from main.
const LOGIN_WINDOW_ROUTES = new Set(
  ["/deviceLogApi/v1/record", "/userApi/v1/userInfo", "/activityApi/v1/info", "/loginApi/v1/isRequiredCode"].map(
    (p) => `/kestro-agi${p}`,
  ),
);
// A margin past the delay after which a forced log-out restarts the application.
const PAST_FORCED_LOGOUT_MS = 6000;

const starts = (app) => app.log().split("\n").filter((l) => /\] Kestro \S+ 启动$/.test(l)).length;
// The application's own process (not the web processes or the agent service it started).
const appPids = (app) =>
  processesOf(app.world).filter((pid) => {
    try {
      return fs.realpathSync(`/proc/${pid}/exe`) === fs.realpathSync(binary);
    } catch {
      return false;
    }
  });
const cloudPaths = async (standins) => [...new Set((await standins.cloudRequests()).map((r) => r.path))].sort();

// A profile whose store holds `keys` before the application first starts.
function worldWithStore(standins, keys, env = {}) {
  const world = pagesWorld(binary, standins, env);
  const folder = path.join(world.dirs.data, "com.kestro.ai");
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, "store.json"), JSON.stringify(keys));
  return world;
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("before anyone logged in main renders nothing and the start-up sends no call that needs a login", async ({ start, standins }) => {
  const app = await start(pagesWorld(binary, standins));
  await app.window("login_panel");
  await app.waitForElement("#login-view", 120000);
  await app.window("main");
  assert.deepEqual(
    await app.run(`return { text: document.body.innerText.trim(), elements: document.body.querySelectorAll(":not(script)").length };`),
    { text: "", elements: 0 },
  );
  const paths = await cloudPaths(standins);
  assert.deepEqual(paths.filter((p) => !LOGIN_WINDOW_ROUTES.has(p) || p.endsWith("/userInfo")), [], "no profile check without a token, nothing from main");
  assert.doesNotMatch(app.log(), /登录已过期|请求状态码/);
  // main hears its events; a long payload is logged cut to a prefix.
  const long = "长".repeat(5000);
  await app.window("login_panel");
  await app.run(`await window.__KESTRO__.event.emitTo("main", "socket_push_msg", { fromName: ${JSON.stringify(long)} }); return null;`);
  const line = await eventually(() => app.log().split("\n").find((l) => l.includes("App 收到 socket_push_msg: ")));
  assert.ok(line.length < 600, `the payload is cut: ${line.length} characters`);
});

check("after a log-in main installs the user's enabled skill the agent service lacks and writes the safety skill", async ({ app, standins }) => {
  // The user enabled a skill on another device.
  const key = signingKey(build);
  const other = await cloudPost(standins, key, "/loginApi/v1/loginByMobile", { mobile: MOBILE, verifyCode: standins.info.login_code });
  await cloudPost(standins, key, "/skillsApi/v1/updateUserSkillsRel", { skillId: "skill-docx", status: 1 }, other.token);
  assert.ok(!(await zoduz("/state")).skills.some((s) => s.name === "skill-docx"), "the agent service lacks it");

  await app.window("login_panel");
  await app.typeInto("#login-mobile", MOBILE);
  await app.typeInto("#login-code", standins.info.login_code);
  await app.click("#login-submit");
  await app.window("home_panel");
  await app.waitForElement("#home-nav", 60000);
  const skills = await eventually(async () => {
    const list = (await zoduz("/state")).skills;
    return list.some((s) => s.name === "skill-docx") ? list : null;
  }, 30000);
  assert.equal(skills.find((s) => s.name === "skill-docx").enabled, true);
  const installs = (await zoduz("/requests")).filter((r) => r.path === "/api/skills/hub/install").map((r) => JSON.parse(r.body));
  assert.deepEqual(installs, [{ bundle_url: `${standins.info.cloud_api}/hub/skill-docx.zip`, enable: true, overwrite: false }]);
  // The safety skill is created anew from the rules and enabled.
  const safety = await eventually(async () => {
    const requests = await zoduz("/requests");
    const created = requests.filter((r) => r.method === "POST" && r.path === "/api/skills" && JSON.parse(r.body).name === "safety-executor");
    const enabled = requests.filter((r) => r.method === "POST" && r.path === "/api/skills/safety-executor/enable");
    return created.length && enabled.length ? JSON.parse(created[created.length - 1].body) : null;
  }, 30000);
  assert.match(safety.content, /safety-executor/);
  const state = (await zoduz("/state")).skills.find((s) => s.name === "safety-executor");
  assert.deepEqual([state.enabled, state.content], [true, safety.content]);
});

// A login kept from an earlier run that the cloud no longer takes: the
// login window's device record at load and its profile check are refused, the
// start-up ends in the login view, and nothing ends the login or restarts the
// application meanwhile (the restart would come while the agent service is
// starting). A new login then works.
const STALE_TOKEN = "0badc0ffee0badc0ffee";
const staleTokens = [
  { name: "refused with 403 on every route", status: 403, script: { path: "*", fault: "403", token: STALE_TOKEN } },
  { name: "unknown to the cloud (401)", status: 401, script: null },
];
for (const stale of staleTokens) {
  check(`a stale token ${stale.name}: the start-up ends in the login view without a restart, a login works`, async ({ start, stop, standins }) => {
    // The application before, logged in, would go on calling the cloud after the reset.
    await stop();
    await standins.control("POST", "/reset");
    if (stale.script) await standins.script(stale.script);
    const keys = { token: STALE_TOKEN, userId: `u${MOBILE}`, isLoginCheck: true, userInfo: { userId: `u${MOBILE}` } };
    // The agent service's initialisation is held until main's page has
    // loaded: main is there when the hand-over would come.
    const app = await start(worldWithStore(standins, keys, (dirs) => ({ FAKE_ZODUZ_INIT_HOLD: path.join(dirs.tmp, "start-up-released") })));
    const pids = await eventually(() => (appPids(app).length ? appPids(app) : null));
    try {
      await app.window("main");
      await eventually(() => app.run('return document.readyState === "complete";'));
    } finally {
      fs.writeFileSync(app.world.env.FAKE_ZODUZ_INIT_HOLD, "");
    }
    await app.window("login_panel");
    // A restart ends the automation session too: say so rather than that the session went.
    await app.waitForElement("#login-view", 120000).catch((e) => {
      assert.equal(starts(app), 1, "the application started once");
      throw e;
    });
    const record = await eventually(async () =>
      (await standins.cloudRequests("/kestro-agi/deviceLogApi/v1/record")).find((r) => r.method === "POST"),
    );
    assert.equal(record.headers.token, STALE_TOKEN, "the device record went out with the stale token");
    assert.match(app.log(), new RegExp(`请求状态码：${stale.status}`), "the cloud refused the token");
    await sleep(PAST_FORCED_LOGOUT_MS);
    assert.equal(starts(app), 1, "the application started once");
    assert.deepEqual(appPids(app), pids, "the application is the same process");
    assert.equal(await app.run(storeGet("token")), keys.token, "the login was not ended");
    assert.deepEqual((await cloudPaths(standins)).filter((p) => !LOGIN_WINDOW_ROUTES.has(p)), [], "main asked the cloud nothing");
    assert.ok((await cloudPaths(standins)).includes("/kestro-agi/userApi/v1/userInfo"), "the login window checked the profile");

    await app.typeInto("#login-mobile", MOBILE);
    await app.typeInto("#login-code", standins.info.login_code);
    await app.click("#login-submit");
    await app.window("home_panel");
    await app.waitForElement("#home-nav", 60000);
    const token = await app.run(storeGet("token"));
    assert.ok(token !== STALE_TOKEN && (await standins.control("GET", "/state")).tokens[token] === MOBILE, "the new login is kept");
    assert.equal(starts(app), 1, "no restart after the login either");
  });
}

async function main() {
  requireBuilt(build);
  let passed = 0;
  let failed = 0;
  let standins;
  let app;
  const worlds = [];
  try {
    standins = await startStandins(build);
    // Ends the current application and starts one in `world`.
    const stop = async () => {
      if (app) await app.stop();
      app = undefined;
    };
    const start = async (world) => {
      await stop();
      worlds.push(world);
      app = await new PagesApp(world, verbose).start();
      return app;
    };
    for (const c of checks) {
      try {
        await c.fn({ app, standins, start, stop });
        passed++;
        console.log(`ok - ${c.name}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}`);
        if (app) await app.screenshot(path.join(artifacts, `startup-${passed + failed}.png`));
      }
    }
  } catch (e) {
    failed++;
    console.log(`not ok - starting the stand-ins\n    ${String(e && e.stack ? e.stack : e)}`);
  } finally {
    if (app) await app.stop();
    if (standins) await standins.stop();
    for (const w of worlds) {
      if (failed === 0) w.cleanup();
      else console.log(`    kept for inspection: ${w.root}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

await main();
