// The home window's frame and its own views in the real application against
// the stand-ins:
//
//   node tests/e2e/home_frame.test.mjs <build folder>
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import os from "node:os";

import { eventually, runHomeChecks } from "./home_harness.mjs";
import { resizeWindow, shownBands, TEXT_CONTRASTS, viewport } from "./looks.mjs";

const build = path.resolve(process.argv[2] || "build");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("the frame: title, platform mark, navigation with the office entry, chat view kept on other routes", async (home) => {
  const { app } = home;
  assert.equal(await app.run("return document.title"), "Kestro Home");
  assert.equal(await app.run('return document.documentElement.getAttribute("data-platform")'), "linux");
  const labels = await eventually(async () => {
    const l = await app.run('return Array.from(document.querySelectorAll("#home-nav .home-nav-entry")).map((e) => e.textContent);');
    return l.includes("roza") ? l : null;
  });
  assert.deepEqual(labels, ["新任务", "远程控制", "技能配置", "权限管理", "定时任务", "roza", "个人中心"]);
  assert.ok(await app.run('return document.getElementById("window-close") !== null'), "window buttons shown on linux");
  await home.goto("/skills");
  const chat = await app.run('const c = document.querySelector(".agent-chat"); return c ? c.hidden : "missing";');
  assert.equal(chat, true, "the chat view stays mounted, hidden");
  await home.clickText("新任务", "#home-nav");
  await app.waitForElement('#home-content[data-path="/ai-chat"]');
  assert.equal(await app.run('return document.querySelector(".agent-chat").hidden'), false);
  assert.equal(await app.run('return document.querySelector("#nav-new-task").classList.contains("active")'), true);
});

check("the page fills the home window at its default size and resized, on the light and the dark frame", async (home) => {
  const { app } = home;
  const [width, height] = await viewport(app);
  const look = async (label) => {
    const shot = await shownBands(app, path.join(artifacts, `home-${label}.png`));
    assert.deepEqual(shot.bands, [], `${label}: ${shot.width}x${shot.height}`);
  };
  try {
    for (const route of ["/ai-chat", "/settings"]) {
      await home.goto(route);
      await look(`${route.slice(1)}-${width}x${height}`);
    }
    for (const [w, h] of [
      [900, 600],
      [1400, 900],
    ]) {
      await resizeWindow(app, "home_panel", w, h);
      await home.goto("/settings");
      await look(`settings-${w}x${h}`);
      await home.goto("/ai-chat");
      await look(`ai-chat-${w}x${h}`);
    }
  } finally {
    await resizeWindow(app, "home_panel", width, height);
  }
});

check("every text of the navigation, the chat list too, is readable on the light and on the dark frame", async (home) => {
  const { app } = home;
  await home.zoduz("/settings", {
    chats: [
      {
        id: "nav-chat-1",
        name: "整理本周周报",
        session_id: "console:user:default:nav-chat-1",
        user_id: "default",
        channel: "console",
        created_at: "2026-12-15T08:00:00",
        updated_at: "2026-12-15T08:05:00",
        messages: [{ role: "user", content: [{ type: "text", text: "整理本周周报" }] }],
      },
    ],
  });
  await home.goto("/ai-chat");
  // The list keeps a fetch for a few seconds: ask again until the chat is there.
  await eventually(
    async () => {
      await app.run('window.dispatchEvent(new Event("session-list-refresh")); return null;');
      return app.run('return document.querySelector(\'#chat-list [data-chat="nav-chat-1"]\') !== null');
    },
    30000,
    1000,
  );
  for (const route of ["/ai-chat", "/office"]) {
    await home.goto(route);
    await shownBands(app, path.join(artifacts, `home-nav-${route.slice(1)}.png`));
    const texts = await app.run(TEXT_CONTRASTS, ["#home-nav"]);
    assert.ok(texts.some((t) => t.text === "整理本周周报"), `${route}: the chat name is measured: ${JSON.stringify(texts)}`);
    const poor = texts.filter((t) => t.ratio < 4.5);
    assert.deepEqual(poor, [], `${route}: texts below 4.5:1`);
  }
  await home.goto("/ai-chat");
});

check("redirecting paths land on their target and replace the history entry", async (home) => {
  const { app } = home;
  const cases = [
    { from: "/", to: "/ai-chat" },
    { from: "/security", to: "/permissions" },
    { from: "/dingtalk", to: "/remote-control/dingtalk" },
    { from: "/feishu", to: "/remote-control/feishu" },
    { from: "/wechat", to: "/remote-control/wechat" },
    { from: "/siri", to: "/remote-control/siri" },
  ];
  for (const c of cases) {
    await home.goto("/settings");
    await home.goto(c.from, c.to);
    assert.equal(await home.path(), c.to, c.from);
    // Back leads past the redirecting path: had it kept its entry, it would redirect again.
    await app.run("history.back(); return null;");
    await app.waitForElement('#home-content[data-path="/settings"]').catch(async () => {
      throw new Error(`${c.from}: back shows ${await home.path()}`);
    });
  }
});

// Opens the personal centre anew and waits until its switch shows `expected`:
// the view reads the store as it opens, and shows on until the read lands.
const autoStartSwitch = async (home, expected, what) => {
  await home.goto("/scheduled-tasks");
  await home.goto("/settings");
  await home.app.waitForElement("#settings-auto-start");
  const shown = () => home.app.run('return document.getElementById("settings-auto-start").getAttribute("aria-checked") === "true";');
  await eventually(async () => (await shown()) === expected).catch(async () => {
    throw new Error(`${what}: the switch shows ${await shown()}, not ${expected}`);
  });
};

check("the start-with-the-system switch: absent counts as on, the stored value, a failing switch", async (home) => {
  const { app, world } = home;
  assert.equal(await home.storeGet("auto_start"), "(absent)");
  await autoStartSwitch(home, true, "absent");
  for (const stored of [false, true]) {
    await home.storeSet("auto_start", stored);
    await autoStartSwitch(home, stored, `stored ${stored}`);
  }
  // The start-up registered the application; the switch turns it off and stores that.
  await app.click("#settings-auto-start");
  await eventually(async () => (await home.storeGet("auto_start")) === false);
  await app.waitForElement('#settings-auto-start[aria-checked="false"]');
  assert.ok(!fs.existsSync(path.join(world.dirs.config, "autostart", "com.kestro.ai.desktop")));

  // A file where the autostart folder belongs makes the switch fail.
  await home.storeDelete("auto_start");
  await autoStartSwitch(home, true, "deleted");
  const folder = path.join(world.dirs.config, "autostart");
  fs.rmSync(folder, { recursive: true, force: true });
  fs.writeFileSync(folder, "");
  try {
    await app.click("#settings-auto-start");
    const dialog = await eventually(async () => (await home.dialogs()).find((d) => d.includes("操作失败")));
    assert.match(dialog, /切换自动启动失败，请稍后重试/);
    await app.waitForElement('#settings-auto-start[aria-checked="false"]');
    await home.closeDialog();
  } finally {
    fs.rmSync(folder, { force: true });
  }
});

check("an update check whose server has no manifest shows the failure with the command's text", async (home) => {
  await home.goto("/settings");
  await home.app.click("#settings-check-update");
  const dialog = await eventually(async () => (await home.dialogs()).find((d) => d.includes("检查更新失败")), 60000);
  assert.match(dialog, /检查更新失败: 更新服务器未找到，请联系技术支持/);
  await home.closeDialog();
});

const cloudBodies = async (standins, route) =>
  (await standins.cloudRequests(`/kestro-agi${route}`)).filter((r) => r.method === "POST").map((r) => JSON.parse(r.body));
const zoduzCalls = async (home, method, route) =>
  (await home.zoduz("/requests")).filter((r) => r.method === method && r.path === route);

check("skills: the catalogue split by the agent service's skills, the search, a switch", async (home) => {
  const { app, standins } = home;
  await home.zoduz("/settings", {
    skills: [
      { name: "safety-executor", enabled: true, content: "" },
      { name: "skill-docx", enabled: false, content: "" },
    ],
  });
  await home.goto("/skills");
  const ids = (list) => app.run(`return Array.from(document.querySelectorAll("#skills-${list} [data-skill]")).map((e) => e.dataset.skill);`);
  await eventually(async () => (await ids("installed")).length === 1);
  assert.deepEqual(await ids("installed"), ["skill-docx"]);
  assert.deepEqual(await ids("recommended"), ["skill-xlsx", "skill-web"]);

  const searches = [
    { query: "表格", installed: [], recommended: ["skill-xlsx"] },
    { query: "  文档 ", installed: ["skill-docx"], recommended: [] },
    { query: "示例技能", installed: ["skill-docx"], recommended: ["skill-xlsx", "skill-web"] },
  ];
  for (const c of searches) {
    await home.fillInput("#skills-search", c.query);
    await eventually(async () => JSON.stringify(await ids("recommended")) === JSON.stringify(c.recommended));
    assert.deepEqual(await ids("installed"), c.installed, c.query);
  }
  await home.fillInput("#skills-search", "表格");
  await app.waitForText("#skills-view", /未找到匹配的技能/);
  await home.fillInput("#skills-search", "");

  await app.click('#skills-installed [data-skill="skill-docx"] .ant-switch');
  await home.waitForNotice("技能启用成功");
  assert.deepEqual(await cloudBodies(standins, "/skillsApi/v1/updateUserSkillsRel"), [{ skillId: "skill-docx", status: 1 }]);
  assert.equal((await zoduzCalls(home, "POST", "/api/skills/skill-docx/enable")).length, 1);
  await app.waitForElement('#skills-installed [data-skill="skill-docx"] .ant-switch-checked');
});

check("permissions: filters with counts, the high-risk confirmation, a plain switch", async (home) => {
  const { app, standins } = home;
  await home.goto("/permissions");
  const filters = () => home.texts("#permission-filters button");
  await eventually(async () => (await filters()).includes("极高风险(2)"));
  assert.deepEqual(await filters(), ["全部", "极高风险(2)", "高风险(1)", "中风险(1)", "低风险(1)"]);
  await app.click('#permission-filters [data-filter="extreme"]');
  const rules = () => app.run('return Array.from(document.querySelectorAll("#permission-rules [data-rule]")).map((e) => e.dataset.rule);');
  await eventually(async () => (await rules()).length === 2);
  assert.deepEqual(await rules(), ["1", "2"]);

  const switchOf = (id) => `#permission-rules [data-rule="${id}"] .ant-switch`;
  await app.click(switchOf("1"));
  await app.waitForElement("#risk-warning");
  assert.match((await home.dialogs()).join(""), /高风险操作警告.*您即将开启【递归强制删除】权限。此操作具有极高风险，可能导致：/);
  await home.closeDialog("取消");
  assert.deepEqual(await cloudBodies(standins, "/securityRulesApi/v1/updateUserRulesRel"), [], "cancelled: nothing recorded");
  assert.equal(await app.run(`return document.querySelector(${JSON.stringify(switchOf("1"))}).getAttribute("aria-checked")`), "false");

  const created = (await zoduzCalls(home, "POST", "/api/skills")).length;
  await app.click(switchOf("1"));
  await home.clickInDialog("#risk-confirm");
  await home.waitForNotice("高风险权限已开启，请谨慎使用");
  await home.waitForNoDialog();
  assert.deepEqual(await cloudBodies(standins, "/securityRulesApi/v1/updateUserRulesRel"), [{ ruleId: "1", status: 1 }]);
  await eventually(async () => (await zoduzCalls(home, "POST", "/api/skills")).length > created);
  const stored = await home.storeGet("securityItems");
  assert.deepEqual(stored.filter((r) => r.enabled).map((r) => r.id).sort(), ["1", "5"]);

  await app.click('#permission-filters [data-filter="medium"]');
  await eventually(async () => JSON.stringify(await rules()) === '["5"]');
  await app.click(switchOf("5"));
  await home.waitForNotice("权限已关闭");
  assert.equal((await home.dialogs()).length, 0, "no confirmation for switching off");
  assert.deepEqual((await cloudBodies(standins, "/securityRulesApi/v1/updateUserRulesRel")).at(-1), { ruleId: "5", status: 0 });
});

check("the office route widens a narrow window and restores it; the relay runs only the office command, answering our origin", async (home) => {
  const { app } = home;
  await home.goto("/settings");
  const width = () => app.run("return window.innerWidth");
  const narrow = await width();
  assert.ok(narrow < 1242, `the test window starts narrow (${narrow})`);
  await home.clickText("roza", "#home-nav");
  await app.waitForElement("#office-frame");
  assert.equal(await app.run('return document.getElementById("office-frame").getAttribute("src")'), "/office.html");
  await eventually(async () => (await width()) === 1242);
  await app.waitForElement(".home-frame-dark");
  await eventually(() => app.run('const w = document.getElementById("office-frame").contentWindow; return w && w.document.readyState === "complete";'));

  // Inside the frame: record the replies and the target origin each was posted with.
  await app.run(`const w = document.getElementById("office-frame").contentWindow;
    w.__replies = []; w.__targets = [];
    const post = w.postMessage.bind(w);
    w.postMessage = (message, target) => { w.__targets.push(target); return post(message, target); };
    w.addEventListener("message", (e) => { if (e.data && e.data._officeIpcReply) w.__replies.push(e.data); });
    return null;`);
  const fromFrame = (message) =>
    app.run(`const w = document.getElementById("office-frame").contentWindow;
      new w.Function("m", "parent.postMessage(m, location.origin)")(arguments[0]); return null;`, [message]);
  const replies = () => app.run('return document.getElementById("office-frame").contentWindow.__replies;');
  const status = () => app.run('return await window.__KESTRO__.core.invoke("get_office_status");');

  await fromFrame({ _officeIpcCall: true, _id: 1, cmd: "exit_app", args: {} });
  await fromFrame({ _officeIpcCall: true, _id: 2, cmd: "set_office_status", args: { state: "writing", detail: "整理文件" } });
  await eventually(async () => (await replies()).length === 2);
  const byId = Object.fromEntries((await replies()).map((r) => [r._id, r]));
  assert.match(byId[1]._error, /exit_app/);
  assert.ok(!("_result" in byId[1]));
  assert.ok(!("_error" in byId[2]), JSON.stringify(byId[2]));
  assert.equal((await status()).detail, "整理文件");
  const own = await app.run("return location.origin");
  assert.deepEqual(await app.run('return document.getElementById("office-frame").contentWindow.__targets;'), [own, own]);

  // The home window itself is not the office frame: no call, no answer.
  // A call of the frame's posted after it is refused as it is handled, so
  // the forged one was handled before: had it been run, its status call
  // would have reached the application before ours.
  await app.run(`window.postMessage({ _officeIpcCall: true, _id: 3, cmd: "set_office_status", args: { state: "idle", detail: "伪造" } }, location.origin); return null;`);
  await fromFrame({ _officeIpcCall: true, _id: 4, cmd: "exit_app", args: {} });
  await eventually(async () => (await replies()).some((r) => r._id === 4));
  assert.equal((await status()).detail, "整理文件");
  assert.deepEqual((await replies()).map((r) => r._id), [1, 2, 4]);

  await home.clickText("个人中心", "#home-nav");
  await eventually(async () => (await width()) === narrow);
});

check("a log-out: a refused one clears the login keys, a failed request clears nothing; neither restarts", async (home) => {
  const { app, standins } = home;
  const loginKeys = ["token", "userInfo", "isLoginCheck", "userId"];
  const cases = [
    { name: "refused", reply: { success: false, errMessage: "退出失败" }, cleared: true },
    { name: "failed", reply: { fault: "500" }, cleared: false },
  ];
  const { token, userId } = home.login;
  for (const c of cases) {
    await home.goto("/settings");
    const before = (await standins.cloudRequests("/kestro-agi/loginApi/v1/logout")).length;
    await standins.script({ path: "/kestro-agi/loginApi/v1/logout", ...c.reply, times: 1 });
    await app.click("#settings-logout");
    await home.clickInDialog("#logout-confirm");
    const posts = await eventually(async () => {
      const all = (await standins.cloudRequests("/kestro-agi/loginApi/v1/logout")).filter((r) => r.method === "POST");
      return all.length > before ? all : null;
    });
    assert.equal(typeof JSON.parse(posts.at(-1).body).timestamp, "number", c.name);
    // A refused log-out clears the keys after its dialog has gone; a failed
    // one has its outcome, with nothing cleared, once the dialog has closed.
    if (c.cleared) await eventually(async () => (await home.storeGet("token")) === "(absent)");
    else await home.waitForNoDialog();
    for (const key of loginKeys) assert.equal((await home.storeGet(key)) === "(absent)", c.cleared, `${c.name}: ${key}`);
    await home.waitForNoDialog();
    await app.waitForElement("#settings-view");
    // The cloud still knows the token: put the login back for what follows.
    for (const [key, value] of Object.entries({ token, userId, isLoginCheck: true, userInfo: { userId, mobile: "13800000000" } }))
      await home.storeSet(key, value);
  }
});

// The update server stand-in has no manifest: the update check fails as it would against a server without one.
await runHomeChecks(build, checks, "home-frame", { standinOptions: ["--updates", "missing"] });
