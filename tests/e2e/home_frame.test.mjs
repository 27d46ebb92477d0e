// The home window's frame and its own views in the real application against
// the stand-ins:
//
//   node tests/e2e/home_frame.test.mjs <build folder>
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { eventually, runHomeChecks } from "./home_harness.mjs";

const build = path.resolve(process.argv[2] || "build");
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

const autoStartSwitch = async (home) => {
  await home.goto("/scheduled-tasks");
  await home.goto("/settings");
  // The view reads the store as it opens; give the read a moment to land.
  await home.app.waitForElement("#settings-auto-start");
  await new Promise((r) => setTimeout(r, 500));
  return home.app.run('return document.getElementById("settings-auto-start").getAttribute("aria-checked") === "true";');
};

check("the start-with-the-system switch: absent counts as on, the stored value, a failing switch", async (home) => {
  const { app, world } = home;
  assert.equal(await home.storeGet("auto_start"), "(absent)");
  assert.equal(await autoStartSwitch(home), true, "absent");
  for (const stored of [false, true]) {
    await home.storeSet("auto_start", stored);
    assert.equal(await autoStartSwitch(home), stored, `stored ${stored}`);
  }
  // The start-up registered the application; the switch turns it off and stores that.
  await app.click("#settings-auto-start");
  await eventually(async () => (await home.storeGet("auto_start")) === false);
  await app.waitForElement('#settings-auto-start[aria-checked="false"]');
  assert.ok(!fs.existsSync(path.join(world.dirs.config, "autostart", "com.kestro.ai.desktop")));

  // A file where the autostart folder belongs makes the switch fail.
  await home.storeDelete("auto_start");
  assert.equal(await autoStartSwitch(home), true);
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

check("an update check that cannot reach the update server shows the failure with the command's text", async (home) => {
  await home.goto("/settings");
  await home.app.click("#settings-check-update");
  const dialog = await eventually(async () => (await home.dialogs()).find((d) => d.includes("检查更新失败")), 60000);
  assert.notEqual(dialog.replace("检查更新失败", "").replace("确定", "").trim(), "", "the dialog carries a text");
  await home.closeDialog();
});

check("a log-out that the cloud refuses clears the login keys and keeps the application running", async (home) => {
  const { app, standins } = home;
  await home.goto("/settings");
  await standins.script({ path: "/kestro-agi/loginApi/v1/logout", success: false, errMessage: "退出失败", times: 1 });
  await app.click("#settings-logout");
  await app.waitForElement("#logout-confirm");
  await app.click("#logout-confirm");
  await eventually(async () => (await home.storeGet("token")) === "(absent)");
  for (const key of ["userInfo", "isLoginCheck", "userId"]) assert.equal(await home.storeGet(key), "(absent)", key);
  const posts = (await standins.cloudRequests("/kestro-agi/loginApi/v1/logout")).filter((r) => r.method === "POST");
  assert.equal(posts.length, 1);
  assert.equal(typeof JSON.parse(posts[0].body).timestamp, "number");
  await app.waitForElement("#settings-view");
});

await runHomeChecks(build, checks, "home-frame");
