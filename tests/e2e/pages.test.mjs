// End-to-end checks of the pages built from web/ in the real application,
// against the stand-ins of the maker's services (tests/fakes):
//
//   node tests/e2e/pages.test.mjs <build folder>
//
// Prints one line per check and ends with "N passed, M failed". A failing
// check leaves a screenshot of its window in KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { eventually } from "./webdriver.mjs";
import { PagesApp, pagesWorld, startStandins } from "./pages_harness.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";

const loadStore = `await window.__KESTRO__.core.invoke("plugin:store|load", {path: "store.json", options: {defaults: {}, autoSave: true}})`;
const storeGet = (key) =>
  `const rid = ${loadStore}; const [v, has] = await window.__KESTRO__.core.invoke("plugin:store|get", {rid, key: ${JSON.stringify(key)}}); return has ? v : "(absent)";`;

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("a built page knows its window, hears an event sent to it and reads the frozen settings", async ({ app, standins }) => {
  await app.window("main");
  await app.waitForText("#page-name", /^index$/);
  await app.waitForElement('#events[data-listening="yes"]');
  assert.equal(await app.run('return document.getElementById("app").dataset.window'), "main");
  const settings = await app.run(`
    const s = window.__KESTRO__.settings;
    let writable = true;
    try { s.cloudBase = "https://elsewhere.test"; } catch { }
    writable = s.cloudBase === "https://elsewhere.test";
    return { cloudBase: s.cloudBase, frozen: Object.isFrozen(s) && Object.isFrozen(s.guides), writable };`);
  assert.deepEqual(settings, { cloudBase: standins.info.cloud_api, frozen: true, writable: false });

  await app.window("login_panel");
  await app.waitForElement('#events[data-listening="yes"]');
  await app.run('await window.__KESTRO__.event.emitTo("main", "ws_connect", {from: "login_panel"});');
  await app.window("main");
  await app.waitForText("#events", /ws_connect \{"from":"login_panel"\}/);
});

check("the login window's device record is signed and accepted by the fake cloud", async ({ app, standins }) => {
  await app.window("login_panel");
  await app.waitForText("#device-record", /^device recorded$/);
  const recorded = await standins.cloudRequests("/kestro-agi/deviceLogApi/v1/record");
  const post = recorded.find((r) => r.method === "POST");
  assert.ok(post, `no device record among ${JSON.stringify(recorded)}`);
  assert.equal(post.sign_ok, true);
  assert.equal(post.headers.appname, "KestroAI");
  assert.match(post.headers.deviceid, /^[0-9a-f]{32}$/);
  assert.match(post.headers.sign, /^[0-9A-F]{32}$/);
  assert.match(post.headers.nonce, /^[A-Za-z0-9_-]{21}$/);
  assert.ok(JSON.parse(post.body).platform, "the record names the platform");
});

check("a store value written in one window is read in another", async ({ app }) => {
  await app.window("login_panel");
  await app.run(`const rid = ${loadStore};
    await window.__KESTRO__.core.invoke("plugin:store|set", {rid, key: "e2e_note", value: {text: "从登录窗口", n: 2}});`);
  await app.window("main");
  assert.deepEqual(await app.run(storeGet("e2e_note")), { text: "从登录窗口", n: 2 });
});

// Last: it restarts the application.
check("a forced log-out clears the login for good: no token after the restart", async ({ app, standins, restart }) => {
  await app.window("login_panel");
  await app.run(`const rid = ${loadStore};
    for (const [key, value] of [["token", "e2e-token"], ["userId", "u13800000000"], ["isLoginCheck", true], ["userInfo", {userId: "u13800000000"}]])
      await window.__KESTRO__.core.invoke("plugin:store|set", {rid, key, value});`);
  await standins.script({ path: "/kestro-agi/deviceLogApi/v1/record", fault: "401", times: 1 });
  const starts = () => app.log().split("\n").filter((l) => l.includes("启动") && l.includes("Kestro")).length;
  const before = starts();
  // The login window records the device again as it starts; the fake refuses the token.
  await app.run("location.reload(); return null;").catch(() => undefined);
  await eventually(() => starts() > before, 60000);
  const fresh = await restart();
  await fresh.window("login_panel");
  const keys = {};
  for (const key of ["token", "userId", "isLoginCheck", "userInfo"]) keys[key] = await fresh.run(storeGet(key));
  assert.deepEqual(keys, { token: "(absent)", userId: "(absent)", isLoginCheck: "(absent)", userInfo: "(absent)" });
});

async function main() {
  for (const file of [binary, path.join(build, "tests/fakes/kestro_standins")]) {
    if (!fs.existsSync(file)) {
      console.log(`not ok - missing: ${file}`);
      console.log("0 passed, 1 failed");
      process.exit(1);
    }
  }
  let passed = 0;
  let failed = 0;
  let standins;
  let world;
  let app;
  try {
    standins = await startStandins(build);
    world = pagesWorld(binary, standins);
    app = await new PagesApp(world, verbose).start();
    // Ends the current application (it may have restarted itself) and starts
    // it again on the same profile.
    const restart = async () => {
      await app.stop();
      app = await new PagesApp(world, verbose).start();
      return app;
    };
    for (const c of checks) {
      try {
        await c.fn({ app, standins, world, restart });
        passed++;
        console.log(`ok - ${c.name}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}`);
        await app.screenshot(path.join(artifacts, `pages-${passed + failed}.png`));
      }
    }
  } catch (e) {
    failed++;
    console.log(`not ok - starting the application with the stand-ins\n    ${String(e && e.stack ? e.stack : e)}`);
    if (app) console.log(`    application log:\n${app.log().replace(/^/gm, "      ")}`);
  } finally {
    if (app) await app.stop();
    if (standins) await standins.stop();
    if (world && failed === 0) world.cleanup();
    else if (world) console.log(`    kept for inspection: ${world.root}`);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

await main();
