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
import { resizeWindow, shownBands, viewport } from "./looks.mjs";
import { lostSessionNote, PagesApp, pagesWorld, requireBuilt, startStandins } from "./pages_harness.mjs";
import { testWorld } from "./world.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";

const loadStore = `await window.__KESTRO__.core.invoke("plugin:store|load", {path: "store.json", options: {defaults: {}, autoSave: true}})`;
const storeGet = (key) =>
  `const rid = ${loadStore}; const [v, has] = await window.__KESTRO__.core.invoke("plugin:store|get", {rid, key: ${JSON.stringify(key)}}); return has ? v : "(absent)";`;

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

/**
 * The login window's page covers the whole window and holds its card in the
 * middle: no unpainted band in the screenshot, the card's centre at the
 * viewport's. `label` names the screenshot kept.
 */
async function fillsLoginWindow(app, card, label) {
  const shot = await shownBands(app, path.join(artifacts, `login-${label}.png`));
  assert.deepEqual(shot.bands, [], `${label}: ${shot.width}x${shot.height}`);
  const [middle, height] = await app.run(
    "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.top + r.height / 2, innerHeight];",
    [card],
  );
  assert.ok(Math.abs(middle - height / 2) < 2, `${label}: the card's middle at ${middle} of ${height}`);
}

// The stand-in agent service holds its initialisation until this file
// exists: the start-up cannot finish under a check that looks at it.
const startupRelease = (world) => world.env.FAKE_ZODUZ_INIT_HOLD;

check("the start-up view fills the login window, its card in the middle", async ({ app, world }) => {
  try {
    await app.window("login_panel");
    // The page shows the start view from its load until the start-up completes.
    await app.waitForElement('#start-view:not([data-state="failed"])', 60000);
    await fillsLoginWindow(app, "#start-view", "start");
  } finally {
    fs.writeFileSync(startupRelease(world), "");
  }
});

check("a built page knows its window, hears an event sent to it and reads the frozen settings", async ({ app, standins }) => {
  await app.window("main");
  assert.equal(await app.run("return window.__KESTRO__.metadata.currentWindow.label"), "main");
  const settings = await app.run(`
    const s = window.__KESTRO__.settings;
    let writable = true;
    try { s.cloudBase = "https://elsewhere.test"; } catch { }
    writable = s.cloudBase === "https://elsewhere.test";
    return { cloudBase: s.cloudBase, frozen: Object.isFrozen(s) && Object.isFrozen(s.guides), writable };`);
  assert.deepEqual(settings, { cloudBase: standins.info.cloud_api, frozen: true, writable: false });

  await app.window("login_panel");
  await app.waitForElement("#start-view, #login-view");
  // Sent until main's listeners are up; main logs what it heard.
  await eventually(async () => {
    await app.run('await window.__KESTRO__.event.emitTo("main", "socket_push_msg", {from: "login_panel"});');
    return /App 收到 socket_push_msg: \{"from":"login_panel"\}/.test(app.log());
  });
});

check("the login window's device record is signed and accepted by the fake cloud", async ({ app, standins }) => {
  const post = await eventually(async () =>
    (await standins.cloudRequests("/kestro-agi/deviceLogApi/v1/record")).find((r) => r.method === "POST"),
  );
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

// It restarts the application: the checks after it run on a fresh one whose
// profile has no login, so its start-up ends in the login view.
check("a forced log-out clears the login for good: no token after the restart", async ({ app, standins, restart }) => {
  await app.window("login_panel");
  await app.run(`const rid = ${loadStore};
    for (const [key, value] of [["token", "e2e-token"], ["userId", "u13800000000"], ["isLoginCheck", true], ["userInfo", {userId: "u13800000000"}]])
      await window.__KESTRO__.core.invoke("plugin:store|set", {rid, key, value});`);
  await standins.script({ path: "/kestro-agi/activityApi/v1/info", fault: "401", times: 1 });
  const starts = () => app.log().split("\n").filter((l) => /\] Kestro \S+ 启动$/.test(l)).length;
  const before = starts();
  // The login view asks for its notice text as it opens; the fake refuses the token.
  await app
    .run('if (location.hash === "#/login") location.reload(); else location.hash = "#/login"; return null;')
    .catch(() => undefined);
  await eventually(() => starts() > before, 60000);
  const fresh = await restart();
  await fresh.window("login_panel");
  // isLoginCheck is left out: the fresh start-up's own profile check writes it.
  const keys = {};
  for (const key of ["token", "userId", "userInfo"]) keys[key] = await fresh.run(storeGet(key));
  assert.deepEqual(keys, { token: "(absent)", userId: "(absent)", userInfo: "(absent)" });
});

const zoduzControl = async (route, body) => {
  const r = await fetch(`http://127.0.0.1:18925/__fake${route}`, {
    method: body === undefined ? "GET" : "POST",
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`agent service control ${route}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
};

check("without a token the finished start-up shows the login view; the status is 4 and the check answered", async ({ app }) => {
  await app.window("login_panel");
  await app.waitForElement("#login-view", 120000);
  assert.equal(await app.run(storeGet("service_status")), 4);
  assert.equal(await app.run(storeGet("isLoginCheck")), true);
  assert.equal(await app.run(storeGet("token")), "(absent)");
});

check("the login view fills the login window at its default size and resized", async ({ app }) => {
  await app.window("login_panel");
  await app.waitForElement("#login-view");
  const [width, height] = await viewport(app);
  await fillsLoginWindow(app, "#login-view", `view-${width}x${height}`);
  try {
    for (const [w, h] of [
      [720, 640],
      [1280, 900],
    ]) {
      await resizeWindow(app, "login_panel", w, h);
      await fillsLoginWindow(app, "#login-view", `view-${w}x${h}`);
    }
  } finally {
    await resizeWindow(app, "login_panel", width, height);
  }
});

check("the login view has its own window buttons on Linux and opens the agreement and privacy pages in the browser", async ({ app, world }) => {
  await app.window("login_panel");
  await app.waitForElement("#login-view");
  assert.equal(await app.run('return ["window-minimize", "window-maximize", "window-close"].every((id) => document.getElementById(id))'), true);
  await app.click("#login-agreement");
  await app.click("#login-privacy");
  const opened = await eventually(() => {
    const lines = fs.existsSync(world.opened) ? fs.readFileSync(world.opened, "utf8").trim().split("\n") : [];
    return lines.length >= 2 ? lines : null;
  });
  assert.match(opened[0], /^https:\/\/.+\/user-agreement\.html$/);
  assert.match(opened[1], /^https:\/\/.+\/privacy\.html$/);
});

check("a late login view reads the start-up it missed from the application", async ({ app }) => {
  await app.window("login_panel");
  const report = await app.run('return await window.__KESTRO__.core.invoke("get_zoduz_startup_state");');
  assert.equal(report.progress.progress, 100);
  assert.equal(report.failure, null);
});

check("the login form refuses bad input before any request and counts down after a code was sent", async ({ app, standins }) => {
  await app.window("login_panel");
  await app.waitForElement("#login-view");
  const cases = [
    { mobile: "23800000000", code: "123456", notice: null, field: "请输入正确的手机号" },
    { mobile: "1380000000", code: "123456", notice: null, field: "请输入正确的手机号" },
    { mobile: "13800000000", code: "12345", notice: "请输入6位验证码", field: null },
  ];
  for (const c of cases) {
    await app.typeInto("#login-mobile", c.mobile);
    await app.typeInto("#login-code", c.code);
    await app.click("#login-send-code");
    await app.click("#login-submit");
    if (c.field) await app.waitForText(".ant-form-item-explain-error", new RegExp(c.field));
    if (c.notice) await app.noticeShown(c.notice);
  }
  // The countdown starts once the code was sent: the request is recorded by then.
  const counting = 'const b = document.getElementById("login-send-code"); return /^\\d+s后重发$/.test(b.textContent) && b.disabled;';
  await eventually(() => app.run(counting));
  const sent = (await standins.cloudRequests("/kestro-agi/loginApi/v1/sendSms")).filter((r) => r.method === "POST");
  const logins = (await standins.cloudRequests("/kestro-agi/loginApi/v1/loginByMobile")).filter((r) => r.method === "POST");
  assert.equal(logins.length, 0, "no login request for refused input");
  // Only the valid number of the last case asked for a code.
  assert.deepEqual(sent.map((r) => JSON.parse(r.body).mobile), ["13800000000"]);
  await app.click("#login-send-code").catch(() => undefined);
  // Still counting after the press: it came during the countdown.
  assert.equal(await app.run(counting), true, "the countdown outlasted the press");
  const again = (await standins.cloudRequests("/kestro-agi/loginApi/v1/sendSms")).filter((r) => r.method === "POST");
  assert.equal(again.length, 1, "pressing during the countdown sends nothing");
});

check("a login with the stand-ins' code hands over to the home window; main connects the push bridge", async ({ app, standins }) => {
  await app.window("login_panel");
  await app.typeInto("#login-mobile", "13800000000");
  await app.typeInto("#login-code", standins.info.login_code);
  await app.click("#login-submit");
  await app.window("home_panel");
  // The stand-in cloud asks for no invite code: the field stays hidden and the request carries none.
  const logins = (await standins.cloudRequests("/kestro-agi/loginApi/v1/loginByMobile")).filter((r) => r.method === "POST");
  assert.deepEqual(JSON.parse(logins[logins.length - 1].body), { mobile: "13800000000", verifyCode: standins.info.login_code });
  assert.equal(await app.run(storeGet("userId")), "u13800000000");
  assert.match(await app.run(storeGet("token")), /^[0-9a-f]+$/);
  const models = await app.run(storeGet("local_models"));
  // The models manager may have saved the map again in its own field order since.
  assert.deepEqual(Object.keys(models.kestro).sort(), ["api", "apiKey", "baseUrl", "is_switch", "models"]);
  assert.equal(models.kestro.api, "openai-completions");
  assert.equal(models.kestro.is_switch, true);
  assert.deepEqual(models.kestro.models, [{ id: "kestro", name: "kestro" }]);
  assert.equal(models.kestro.apiKey, "u13800000000");
  assert.match(models.kestro.baseUrl, /\/kestro-agi\/chatApi\/v1$/);
  const push = await eventually(async () => {
    const p = await standins.control("GET", "/push");
    return p.connections.some((c) => c.open) ? p : null;
  });
  assert.match(push.connections.find((c) => c.open).query, /userid=u13800000000/);
  const updates = await eventually(async () => (await standins.cloudRequests("/kestro-agi/api/v1/ws-config/updateWsId")).filter((r) => r.method === "POST"));
  assert.ok(updates.length > 0 && JSON.parse(updates[0].body).wsId, "the connection id is reported");
});

check("push messages are answered in segments and a reply frame, a second one after the first", async ({ app, standins }) => {
  await app.window("main");
  await zoduzControl("/chat-script", {
    pieces: ['data: {"choices":[{"delta":{"content":"第一行\\n"}}]}\n\n', 'data: {"content":"结尾"}\n\n', "data: [DONE]\n\n"],
    pause_ms: 300,
  });
  await standins.control("POST", "/push/message", { content: "你好", fromWsId: "peer-1", requestId: "r1", agentId: "a1" });
  await standins.control("POST", "/push/message", { content: "第二条", fromWsId: "peer-2", requestId: "r2", agentId: "a2" });
  const replies = await eventually(async () => {
    const p = await standins.control("GET", "/push");
    const out = p.frames.map((f) => JSON.parse(f.text)).filter((f) => f.cmd === "push_message");
    return out.length >= 2 ? out : null;
  }, 60000);
  assert.deepEqual(replies.map((r) => [r.toWsId, r.requestId, r.agentId, r.data.fromName]), [
    ["peer-1", "r1", "a1", "ZoDuz"],
    ["peer-2", "r2", "a2", "ZoDuz"],
  ]);
  assert.equal(replies[0].data.content, "第一行\n结尾");
  // The second is answered by the stand-in's own turn, in the agent service's shape.
  assert.equal(replies[1].data.content, "正在处理：第二条");
  assert.match(replies[0].sendTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const pushed = (await standins.cloudRequests("/kestro-agi/pushApi/v1/send/message")).map((r) => JSON.parse(r.body));
  assert.deepEqual(pushed.slice(0, 3), [
    { sourceFrom: "we_chat", msgType: "text", content: "第一行", mediaId: "" },
    { sourceFrom: "we_chat", msgType: "text", content: "结尾", mediaId: "" },
    { sourceFrom: "we_chat", msgType: "text", content: "正在处理：第二条", mediaId: "" },
  ]);
  const chats = (await zoduzControl("/requests")).filter((r) => r.path === "/api/console/chat");
  const body = JSON.parse(chats[chats.length - 2].body);
  assert.equal(body.session_id, "we_chat:user:peer-1");
  assert.deepEqual(body.input[0].content, [{ type: "text", text: "你好" }]);
});

check("an agent's file is sent as a link with a byte-order mark; a hidden folder's file is refused", async ({ app, standins, world }) => {
  await app.window("main");
  const docs = path.join(world.dirs.home, "Documents");
  const hidden = path.join(world.dirs.home, ".ssh");
  fs.mkdirSync(docs, { recursive: true });
  fs.mkdirSync(hidden, { recursive: true });
  fs.writeFileSync(path.join(docs, "report.csv"), "a,b\n1,2\n");
  fs.writeFileSync(path.join(hidden, "id_test.txt"), "secret");
  const output = JSON.stringify([
    { type: "file", source: { url: `file://${path.join(hidden, "id_test.txt")}` } },
    { type: "file", source: { url: `file://${path.join(docs, "report.csv")}` } },
  ]);
  const tool = { object: "content", type: "data", status: "completed", data: { name: "send_file_to_user", output } };
  await zoduzControl("/chat-script", { pieces: [`data: ${JSON.stringify(tool)}\n\n`, 'data: {"content":"好了"}\n\n'] });
  const before = (await standins.cloudRequests("/kestro-agi/pushApi/v1/send/message")).length;
  await standins.control("POST", "/push/message", { content: "把报告发给我", fromWsId: "peer-3" });
  const objects = await eventually(async () => {
    const list = await standins.control("GET", "/objects");
    return list.length ? list : null;
  }, 60000);
  assert.equal(objects.length, 1, "only the allowed file is uploaded");
  assert.match(objects[0].key, /\.csv$/);
  assert.equal(Buffer.from(objects[0].base64, "base64").toString("hex").slice(0, 6), "efbbbf");
  const pushed = await eventually(async () => {
    const all = (await standins.cloudRequests("/kestro-agi/pushApi/v1/send/message")).slice(before).map((r) => JSON.parse(r.body));
    return all.length >= 2 ? all : null;
  });
  assert.match(pushed[0].content, /^📎 report\.csv\nhttp:\/\/127\.0\.0\.1:\d+\/uploads\/.+\.csv$/);
  assert.ok(!JSON.stringify(pushed).includes("secret"));
  assert.match(app.log(), /读取文件失败: .*id_test\.txt, error: 拒绝发送文件/);
});

// The profile holds the login of the check above: its start-up finds the profile.
check("with a stored login the finished start-up hands over: main hears both events, then the home window opens", async ({ standins, restart }) => {
  const connectionsBefore = (await standins.control("GET", "/push")).connections.length;
  const fresh = await restart();
  await fresh.window("home_panel");
  await fresh.waitForElement("#home-nav");
  // main's bridge-ready step writes the safety rules into the agent's skill.
  await eventually(async () =>
    (await zoduzControl("/requests")).some((r) => r.method === "POST" && r.path === "/api/skills/safety-executor/enable"),
  );
  // open_home_page destroys the login window once the home window is up.
  await eventually(async () => {
    const labels = [];
    for (const handle of await fresh.session.handles()) {
      await fresh.session.switchTo(handle);
      labels.push(await fresh.session.execute("return window.__KESTRO__ ? window.__KESTRO__.metadata.currentWindow.label : null"));
    }
    if (labels.includes("login_panel")) throw new Error(`the login window is still there: ${labels}`);
    return true;
  });
  // main: the update check and the push bridge, now that the profile was read.
  // check_update was run (it logs its own lines; there is no update server here).
  await eventually(() => /\[更新\] 开始检查更新/.test(fresh.log()));
  // main's own listeners take the events sent to main only.
  assert.equal(fresh.log().split("\n").filter((l) => l.includes("App 收到渠道桥接就绪事件(zoduz_connect_success): true")).length, 1);
  await eventually(async () => (await standins.control("GET", "/push")).connections.length > connectionsBefore);
  await fresh.window("main");
  const models = await fresh.run(storeGet("local_models"));
  assert.equal(models.kestro.apiKey, "u13800000000");
});

check("a 401 of the start-up's profile check leads to the login view and keeps the login", async ({ standins, restart }) => {
  await standins.script({ path: "/kestro-agi/userApi/v1/userInfo", fault: "401", times: 1 });
  const fresh = await restart();
  await fresh.window("login_panel");
  await fresh.waitForElement("#login-view", 120000);
  const starts = () => fresh.log().split("\n").filter((l) => /\] Kestro \S+ 启动$/.test(l)).length;
  const before = starts();
  // A margin past the delay after which a forced log-out would restart the application.
  await new Promise((r) => setTimeout(r, 5000));
  assert.equal(starts(), before, "the application did not restart");
  assert.match(await fresh.run(storeGet("token")), /^[0-9a-f]+$/);
  assert.equal(await fresh.run(storeGet("isLoginCheck")), true);
});

// Last: the start-up of a world without a reachable download server fails.
check("a failed start-up shows the failure display with its retry", async ({ standins, replace }) => {
  const failing = testWorld(binary, { env: { KESTRO_CLOUD_BASE: standins.info.cloud_base } });
  const fresh = await replace(failing);
  await fresh.window("login_panel");
  await fresh.waitForElement('#start-view[data-state="failed"]', 120000);
  assert.equal(await fresh.run('return document.getElementById("start-title").textContent'), "初始化失败");
  assert.equal(
    await fresh.run('return document.getElementById("start-reason").textContent'),
    "网络连接超时，无法下载必要的组件文件。请检查您的网络连接后重试。",
  );
  assert.equal(await fresh.run('return document.getElementById("start-retry").textContent'), "重新尝试");
  await fillsLoginWindow(fresh, "#start-view", "failed");
  const report = await fresh.run('return await window.__KESTRO__.core.invoke("get_zoduz_startup_state");');
  assert.ok(report.failure, "the application keeps the failure");
});

async function main() {
  requireBuilt(build);
  let passed = 0;
  let failed = 0;
  let standins;
  let world;
  const extraWorlds = [];
  let app;
  try {
    standins = await startStandins(build);
    world = pagesWorld(binary, standins, (dirs) => ({ FAKE_ZODUZ_INIT_HOLD: path.join(dirs.tmp, "start-up-released") }));
    app = await new PagesApp(world, verbose).start();
    // Ends the current application (it may have restarted itself) and starts
    // it again on the same profile.
    const restart = async () => {
      await app.stop();
      app = await new PagesApp(world, verbose).start();
      return app;
    };
    // Ends the current application and starts one in another world.
    const replace = async (other) => {
      await app.stop();
      extraWorlds.push(other);
      app = await new PagesApp(other, verbose).start();
      return app;
    };
    for (const c of checks) {
      try {
        await c.fn({ app, standins, world, restart, replace });
        passed++;
        console.log(`ok - ${c.name}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}${lostSessionNote(app, e)}`);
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
    if (failed === 0) for (const w of extraWorlds) w.cleanup();
    if (world && failed === 0) world.cleanup();
    else if (world) console.log(`    kept for inspection: ${world.root}`);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

await main();
