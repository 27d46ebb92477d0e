// The home window against the stand-ins, logged in without the login form:
// the harness logs a user in at the fake cloud itself and writes the login
// keys into a fresh profile's store before the application starts, so the
// start-up hands over to the home window on its own.
//
//   const home = await startHome(build);           // home window shown
//   await home.goto("/skills");                     // a hash route
//   await home.zoduz("/requests");                  // the fake agent service's control API
//   await runHomeChecks(build, checks, "home-frame"); // a whole test file
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { fill } from "./home_actions.mjs";
import { eventually } from "./webdriver.mjs";
import { lostSessionNote, PagesApp, pagesWorld, startStandins } from "./pages_harness.mjs";

export const HOME_MOBILE = "13800000000";
const APP_IDENTIFIER = "com.kestro.ai";
/** Where the stand-in agent service listens: the page's own address for it. */
export const ZODUZ_ORIGIN = "http://127.0.0.1:18925";
const ZODUZ_CONTROL = `${ZODUZ_ORIGIN}/__fake`;

// The signing constant the build gave the application and the fake cloud.
export function signingKey(build) {
  const cache = path.join(build, "CMakeCache.txt");
  const line = fs.existsSync(cache)
    ? fs.readFileSync(cache, "utf8").split("\n").find((l) => l.startsWith("KESTRO_CLOUD_SIGNING_KEY:"))
    : undefined;
  return line ? line.slice(line.indexOf("=") + 1).trim() : "K7m2Qx9Lp4Vt8Nw3";
}

// A signed JSON POST to the fake cloud, as the pages sign it (an object body is signed as "[object Object]").
export async function cloudPost(standins, key, route, body, token = "") {
  const timestamp = String(Math.floor(Date.now() / 1000));
  const nonce = crypto.randomBytes(16).toString("hex").slice(0, 21);
  const sign = crypto.createHash("md5").update(`${timestamp}[object Object]${nonce}${key}`).digest("hex").toUpperCase();
  const r = await fetch(standins.info.cloud_api + route, {
    method: "POST",
    headers: { "content-type": "application/json", timestamp, nonce, sign, token, appname: "KestroAI" },
    body: JSON.stringify(body),
  });
  const envelope = await r.json();
  if (!envelope.success) throw new Error(`${route}: ${JSON.stringify(envelope)}`);
  return envelope.data;
}

/** Store script bodies for `app.run`: read one key ("(absent)" when missing), write one key. */
const loadStore = `await window.__KESTRO__.core.invoke("plugin:store|load", {path: "store.json", options: {defaults: {}, autoSave: true}})`;
export const storeGet = (key) =>
  `const rid = ${loadStore}; const [v, has] = await window.__KESTRO__.core.invoke("plugin:store|get", {rid, key: ${JSON.stringify(key)}}); return has ? v : "(absent)";`;
export const storeSet = (key, value) =>
  `const rid = ${loadStore}; await window.__KESTRO__.core.invoke("plugin:store|set", {rid, key: ${JSON.stringify(key)}, value: ${JSON.stringify(value)}}); return null;`;
export const storeDelete = (key) =>
  `const rid = ${loadStore}; await window.__KESTRO__.core.invoke("plugin:store|delete", {rid, key: ${JSON.stringify(key)}}); return null;`;

/** The fake agent service's control API (GET without a body). */
export async function zoduz(route, body) {
  const r = await fetch(ZODUZ_CONTROL + route, {
    method: body === undefined ? "GET" : "POST",
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`agent service control ${route}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

/**
 * Starts the stand-ins (with the options `standinOptions`) and the application
 * on a fresh profile whose store already holds a login (plus `store`, extra
 * keys), and waits for the home window's frame. `env(standins, dirs)` answers
 * more of the application's environment; `launcher` is a command line the
 * application runs under (testWorld).
 */
export async function startHome(
  build,
  { store = {}, standinOptions = [], env = () => ({}), launcher = [], verbose = process.env.KESTRO_E2E_VERBOSE === "1" } = {},
) {
  const binary = path.join(build, "src/kestro");
  const standins = await startStandins(build, standinOptions);
  const key = signingKey(build);
  const login = await cloudPost(standins, key, "/loginApi/v1/loginByMobile", { mobile: HOME_MOBILE, verifyCode: standins.info.login_code });
  const world = pagesWorld(binary, standins, (dirs) => env(standins, dirs), { launcher });
  const folder = path.join(world.dirs.data, APP_IDENTIFIER);
  fs.mkdirSync(folder, { recursive: true });
  const keys = { token: login.token, userId: login.userId, isLoginCheck: true, userInfo: { userId: login.userId, mobile: HOME_MOBILE }, ...store };
  fs.writeFileSync(path.join(folder, "store.json"), JSON.stringify(keys));
  let app = await new PagesApp(world, verbose).start();
  const home = {
    standins,
    world,
    login,
    get app() {
      return app;
    },
    /** Switches to the home window and waits for its frame. */
    async window() {
      await app.window("home_panel");
      await app.waitForElement("#home-nav", 120000);
    },
    /** Shows a hash route of the home page and waits until the frame shows `expect` (default: the route). */
    async goto(route, expect = route) {
      await home.window();
      await app.run(`location.hash = ${JSON.stringify(`#${route}`)}; return null;`);
      await app.waitForElement(`#home-content[data-path="${expect}"]`);
      // A view other than the chat has its code fetched on first use.
      await eventually(() => app.run('return !document.querySelector("#home-content .home-route-loading");'));
    },
    path: () => app.run("return location.hash.replace(/^#/, '') || '/';"),
    /** The texts of the open dialogs (Ant Design modals), each title and body together. */
    dialogs: () =>
      app.run(`return Array.from(document.querySelectorAll(".ant-modal")).filter((m) => m.offsetParent !== null).map((m) => m.textContent);`),
    /** Clicks the button whose text is `text` inside the element of `within` (default: the document). */
    clickText: (text, within = "body") =>
      app.run(
        `const scope = document.querySelector(arguments[1]); if (!scope) throw new Error("no " + arguments[1]);
         const b = Array.from(scope.querySelectorAll("button, a, [role=button], [role=switch]")).find((e) => e.textContent.replace(/\\s+/g, "") === arguments[0].replace(/\\s+/g, "") && e.offsetParent !== null);
         if (!b) throw new Error("no button " + arguments[0]); b.click(); return null;`,
        [text, within],
      ),
    /** Focuses the input of `css` and sets its value as typing would (home_actions.mjs fill). */
    fillInput: (css, value) => fill(home, css, value, true),
    /** The texts of the notices shown now. */
    notices: () => app.run('return Array.from(document.querySelectorAll(".ant-message-notice")).map((e) => e.textContent);'),
    /** Waits until a notice has shown `text` (PagesApp.noticeShown). */
    waitForNotice: (text) => app.noticeShown(text),
    /** The texts of the elements of `css`. */
    texts: (css) => app.run("return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent);", [css]),
    /** Presses `text` in the open dialog and waits until no dialog covers the page. */
    async closeDialog(text = "确定") {
      await eventually(() =>
        app.run(`return Array.from(document.querySelectorAll(".ant-modal")).some((m) => m.offsetParent !== null && m.getAnimations({ subtree: true }).every((a) => a.playState !== "running"));`),
      );
      await home.clickText(text, ".ant-modal");
      await home.waitForNoDialog();
    },
    /** Clicks the element of `css` in a dialog once the dialog has stopped moving in. */
    async clickInDialog(css) {
      await eventually(() =>
        app.run(
          `const e = document.querySelector(arguments[0]); const m = e && e.closest(".ant-modal");
           return !!m && m.getAnimations({ subtree: true }).every((a) => a.playState !== "running") && !/-(enter|appear)/.test(m.className);`,
          [css],
        ),
      );
      await app.click(css);
    },
    /** Waits until no dialog (or its closing animation) covers the page. */
    waitForNoDialog: () =>
      eventually(() =>
        app.run(`return !Array.from(document.querySelectorAll(".ant-modal-wrap, .ant-modal-mask")).some((w) => getComputedStyle(w).display !== "none");`),
      ),
    zoduz,
    storeGet: (k) => app.run(storeGet(k)),
    storeSet: (k, v) => app.run(storeSet(k, v)),
    storeDelete: (k) => app.run(storeDelete(k)),
    async stop() {
      if (app) await app.stop();
      await standins.stop();
    },
  };
  try {
    await home.window();
  } catch (e) {
    // No home to report it through yet: the error carries the lost session's note.
    if (e && typeof e === "object") e.note = lostSessionNote(app, e);
    throw e;
  }
  return home;
}

/**
 * Runs `checks` ({name, fn(home)}) in order on one home window; prints one
 * line per check and "N passed, M failed", leaves a screenshot per failure
 * named after `prefix`, then ends the process.
 */
export async function runHomeChecks(build, checks, prefix, options = {}) {
  const { passed, failed } = await runHomeSession(build, checks, prefix, options);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

/**
 * runHomeChecks without the summary and the end, for a file that needs more
 * than one application run: prints one line per check, answers the counts.
 */
export async function runHomeSession(build, checks, prefix, options = {}) {
  const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
  for (const file of [path.join(build, "src/kestro"), path.join(build, "tests/fakes/kestro_standins")]) {
    if (!fs.existsSync(file)) {
      console.log(`not ok - missing: ${file}`);
      return { passed: 0, failed: 1 };
    }
  }
  let passed = 0;
  let failed = 0;
  let home;
  try {
    home = await startHome(build, options);
    for (const c of checks) {
      try {
        await home.window();
        // A notice an earlier check left on the record is not this check's.
        await home.app.forgetNotices();
        await c.fn(home);
        passed++;
        console.log(`ok - ${c.name}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}${lostSessionNote(home.app, e)}`);
        await home.app.screenshot(path.join(artifacts, `${prefix}-${passed + failed}.png`));
      }
    }
  } catch (e) {
    failed++;
    console.log(`not ok - starting the home window with the stand-ins\n    ${String(e && e.stack ? e.stack : e)}${(e && e.note) || ""}`);
    if (home) console.log(`    application log:\n${home.app.log().replace(/^/gm, "      ")}${lostSessionNote(home.app, e)}`);
  } finally {
    if (home) await home.stop();
    if (home && failed === 0) home.world.cleanup();
    else if (home) console.log(`    kept for inspection: ${home.world.root}`);
  }
  return { passed, failed };
}

export { eventually };
