// The home window's frame and its own views in the real application against
// the stand-ins:
//
//   node tests/e2e/home_frame.test.mjs <build folder>
import assert from "node:assert/strict";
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

await runHomeChecks(build, checks, "home-frame");
