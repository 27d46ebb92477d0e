// Scheduled tasks in the real home window against the stand-ins: the task
// dialog, what reaches the agent service, the templates and the row menu.
//
//   node tests/e2e/home_tasks.test.mjs <build folder>
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { fill, noticeShown, press } from "./home_actions.mjs";
import { eventually, runHomeChecks } from "./home_harness.mjs";
import { colouredPixels } from "./looks.mjs";

const build = path.resolve(process.argv[2] || "build");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-shots-"));
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const run = (home, body, args = []) => home.app.run(body, args);
const dialogTitle = (home) =>
  eventually(() => run(home, 'const t = document.querySelector(".task-dialog .ant-modal-title"); return t ? t.textContent : null;'));
const dialogGone = (home) => eventually(async () => (await run(home, 'return document.querySelector(".task-dialog") === null')) || null);
/** The texts of the options the open select list shows now. */
const shownOptions = (home) =>
  run(
    home,
    'return Array.from(document.querySelectorAll(".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option")).filter((e) => e.offsetParent !== null).map((e) => e.textContent);',
  );
/** Opens the select of `css` (in the task dialog) and picks the option whose text is `text`. */
async function choose(home, css, text) {
  await home.clickInDialog(css);
  await eventually(async () => ((await shownOptions(home)).includes(text) ? true : null));
  await run(
    home,
    `const o = Array.from(document.querySelectorAll(".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option")).find((e) => e.offsetParent !== null && e.textContent === arguments[0]);
     o.click(); return null;`,
    [text],
  );
}
const taskRequests = async (home, method, prefix) =>
  (await home.zoduz("/requests")).filter((r) => r.method === method && r.path.startsWith(prefix)).map((r) => ({ ...r, json: r.body ? JSON.parse(r.body) : null }));
const rowTexts = (home) => run(home, 'return Array.from(document.querySelectorAll(".task-row")).map((r) => r.textContent);');

check("a new task: defaults, emoji search, hours that exclude each other, a body without id or state", async (home) => {
  await home.goto("/scheduled-tasks");
  await home.app.waitForText("#scheduled-tasks-view .tasks-empty", /暂无定时任务/);
  await press(home, ".tasks-empty .task-new");
  assert.equal(await dialogTitle(home), "添加定时任务");
  await fill(home, ".task-name", "晨间简报");
  await fill(home, ".task-prompt", "汇总今天的日程");

  await home.clickInDialog(".emoji-picker");
  await fill(home, ".emoji-picker input", "猫");
  const cats = await eventually(async () => {
    const o = await shownOptions(home);
    return o.length ? o : null;
  });
  assert.ok(cats.every((t) => t.includes("猫")), `search by label: ${cats.join(", ")}`);
  const emoji = await run(home, 'const o = document.querySelector(".emoji-picker-popup .ant-select-item-option"); const v = o.textContent; o.click(); return v;');

  // A second hour: the first one's value is not offered, and "add" waits until it is chosen.
  await press(home, ".number-selects-hours .number-add");
  assert.equal(await run(home, 'return document.querySelector(".number-selects-hours .number-add").disabled'), true);
  await home.clickInDialog(".number-selects-hours .number-select:nth-child(2) .ant-select");
  const offered = await eventually(async () => {
    const o = await shownOptions(home);
    return o.length ? o : null;
  });
  assert.ok(!offered.includes("09 时"), "the hour chosen in the other select is not offered");
  await run(
    home,
    `const o = Array.from(document.querySelectorAll(".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option")).find((e) => e.offsetParent !== null && e.textContent === "10 时"); o.click(); return null;`,
  );
  assert.equal(await run(home, 'return document.querySelector(".number-selects-hours .number-add").disabled'), false);

  const before = (await taskRequests(home, "POST", "/api/cron/tasks")).length;
  await press(home, ".task-save");
  await noticeShown(home, /定时任务设定成功/);
  await dialogGone(home);
  const [sent] = (await taskRequests(home, "POST", "/api/cron/tasks")).slice(before);
  assert.ok(!("id" in sent.json) && !("state" in sent.json), JSON.stringify(sent.json));
  assert.deepEqual(
    { name: sent.json.name, type: sent.json.task_type, enabled: sent.json.enabled, channel: sent.json.channel, period: sent.json.period },
    { name: "晨间简报", type: "agent", enabled: true, channel: "console", period: { type: "daily", hours: [9, 10], minutes: [0], weekdays: ["mon"] } },
  );
  assert.equal(emoji.startsWith(sent.json.icon + " "), true, `icon ${sent.json.icon} from "${emoji}"`);
  const rows = await eventually(async () => ((await rowTexts(home)).length ? rowTexts(home) : null));
  assert.match(rows[0], /晨间简报.*运行中.*每天 09:00 10:00 自动执行/);
});

check("a task's emoji is drawn in colour, as the templates' are", async (home) => {
  const tasks = (await home.zoduz("/state")).tasks.map((t, i) => (i === 0 ? { ...t, icon: "😀" } : t));
  await home.zoduz("/settings", { tasks });
  await home.goto("/settings");
  await home.goto("/scheduled-tasks");
  await eventually(async () => (await run(home, 'const i = document.querySelector(".task-row .task-icon"); return i && i.textContent === "😀";')) || null);
  const rect = await run(
    home,
    'const r = document.querySelector(".task-row .task-icon").getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height, scale: devicePixelRatio};',
  );
  // The colour emoji's face is yellow; an outline glyph has no colour at all.
  // The picture lags the page by a frame or more (here the route before it
  // can still be on screen): a few seconds of fresh pictures, and the last
  // one is what is judged.
  let coloured = 0;
  await eventually(async () => {
    await run(home, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    const png = await home.app.session.screenshot();
    fs.writeFileSync(path.join(artifacts, "home-task-emoji.png"), png);
    coloured = colouredPixels(png, rect, rect.scale);
    return coloured > 40;
  }, 10000, 250).catch(() => {});
  assert.ok(coloured > 40, `${coloured} coloured pixels in the task's icon`);
});

check("editing and switching a listed task send it without id and state, which the service refuses", async (home) => {
  await home.goto("/scheduled-tasks");
  await eventually(async () => ((await rowTexts(home)).length ? true : null));
  const [listed] = (await home.zoduz("/state")).tasks;
  assert.ok(listed.state, "the service lists its run state");
  await press(home, `.task-row[data-task="${listed.id}"] .task-title`);
  assert.equal(await dialogTitle(home), "编辑定时任务");
  assert.equal(await run(home, 'return document.querySelector(".task-name").value'), "晨间简报");
  await fill(home, ".task-name", "晚间简报");
  await choose(home, ".task-cycle", "工作日");
  await press(home, ".task-save");
  await noticeShown(home, /定时任务更新成功/);
  await dialogGone(home);
  let puts = await taskRequests(home, "PUT", `/api/cron/tasks/${listed.id}`);
  assert.ok(!("id" in puts.at(-1).json) && !("state" in puts.at(-1).json));
  await eventually(async () => ((await rowTexts(home)).some((t) => /晚间简报.*工作日 09:00 10:00 自动执行/.test(t)) ? true : null));

  await press(home, `.task-row[data-task="${listed.id}"] .task-switch`);
  await eventually(async () => ((await rowTexts(home)).some((t) => /晚间简报.*已暂停/.test(t)) ? true : null));
  puts = await taskRequests(home, "PUT", `/api/cron/tasks/${listed.id}`);
  assert.deepEqual([puts.at(-1).json.enabled, "id" in puts.at(-1).json, "state" in puts.at(-1).json], [false, false, false]);
  assert.equal((await home.zoduz("/state")).tasks[0].enabled, false);
});

check("a failed save shows the service's detail and keeps the dialog", async (home) => {
  await home.goto("/scheduled-tasks");
  await home.zoduz("/script", { method: "POST", path: "/api/cron/tasks", status: 422, body: { detail: "任务名称过长" }, times: 1 });
  await press(home, ".tasks-section-head .task-new");
  await dialogTitle(home);
  await fill(home, ".task-name", "x");
  await home.clickInDialog(".emoji-picker");
  await eventually(async () => ((await shownOptions(home)).length ? true : null));
  await press(home, ".emoji-picker-popup .ant-select-item-option");
  await press(home, ".task-save");
  await noticeShown(home, /任务名称过长/);
  assert.equal(await run(home, 'return document.querySelector(".task-dialog") !== null'), true);
  await press(home, ".task-dialog .ant-modal-close");
  await dialogGone(home);
});

check("a template opens a new task with its hours and minutes as numbers", async (home) => {
  await home.goto("/scheduled-tasks");
  await home.app.waitForElement(".template-card[data-template='1']");
  await press(home, ".template-card[data-template='1']");
  assert.equal(await dialogTitle(home), "添加定时任务");
  assert.equal(await run(home, 'return document.querySelector(".task-name").value'), "每日新闻摘要");
  const before = (await taskRequests(home, "POST", "/api/cron/tasks")).length;
  await press(home, ".task-save");
  await noticeShown(home, /定时任务设定成功/);
  // The notice of an earlier save may still be up: the request is what counts.
  const sent = await eventually(async () => (await taskRequests(home, "POST", "/api/cron/tasks")).slice(before)[0] ?? null);
  assert.deepEqual(sent.json.period, { type: "daily", hours: [8], minutes: [30], weekdays: [] });
  assert.equal(sent.json.icon, "📰");
});

check("a template without a valid time keeps the default one; a custom task is not saved without a weekday", async (home) => {
  await home.standins.script({
    path: "/kestro-agi/api/v1/cron-tasks/dispatch",
    data: [{ id: 9, taskName: "周会提醒", taskType: "text", prompt: "准备周会材料", icon: "📅", repeatCycle: "custom", hours: "abc", minutes: [] }],
    times: 1,
  });
  await home.goto("/settings");
  await home.goto("/scheduled-tasks");
  await home.app.waitForElement(".template-card[data-template='9']");
  await press(home, ".template-card[data-template='9']");
  assert.equal(await dialogTitle(home), "添加定时任务");
  const before = (await taskRequests(home, "POST", "/api/cron/tasks")).length;
  await press(home, ".task-save");
  await home.app.waitForText(".task-dialog .ant-form-item-explain-error", /请至少选择一天/);
  assert.equal((await taskRequests(home, "POST", "/api/cron/tasks")).length, before, "nothing saved");
  await press(home, '.task-weekdays input[value="fri"]');
  await press(home, ".task-save");
  await noticeShown(home, /定时任务设定成功/);
  await dialogGone(home);
  const [sent] = (await taskRequests(home, "POST", "/api/cron/tasks")).slice(before);
  assert.deepEqual(sent.json.period, { type: "custom", hours: [9], minutes: [0], weekdays: ["fri"] });
});

check("run now and delete from the row menu", async (home) => {
  await home.goto("/scheduled-tasks");
  const [task] = (await home.zoduz("/state")).tasks;
  const menu = async (item) => {
    // A real click, which a dialog's mask (or its closing animation) would take.
    await home.waitForNoDialog();
    await home.app.click(`.task-row[data-task="${task.id}"] .task-menu`);
    await eventually(async () =>
      (await run(
        home,
        `const i = Array.from(document.querySelectorAll(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item")).find((e) => e.textContent === arguments[0] && e.offsetParent !== null);
         if (!i) return null; i.click(); return true;`,
        [item],
      )),
    );
  };
  await menu("立即执行");
  await noticeShown(home, /任务已触发/);
  assert.equal((await taskRequests(home, "POST", `/api/cron/jobs/${task.id}/run`)).length, 1);
  await menu("删除");
  await eventually(async () => ((await home.dialogs()).some((t) => t.includes("确定删除该定时任务？")) ? true : null));
  await press(home, ".task-delete-ok");
  await eventually(async () => ((await run(home, `return document.querySelector('.task-row[data-task="${task.id}"]') === null`)) ? true : null));
  assert.equal((await taskRequests(home, "DELETE", `/api/cron/tasks/${task.id}`)).length, 1);
});

check("a task list the view cannot draw is a notice in its place; the navigation and the other views go on", async (home) => {
  await home.goto("/skills");
  await home.zoduz("/settings", { tasks: [{ id: "odd", name: { text: "不是文本" }, enabled: true }] });
  await home.goto("/scheduled-tasks");
  await home.app.waitForText(".home-view-failed", /页面显示出错/);
  await home.app.screenshot(path.join(artifacts, "home-view-failed.png"));
  await home.goto("/skills");
  await home.app.waitForText("#skills-view", /./);
  await home.zoduz("/settings", { tasks: [] });
  await home.goto("/scheduled-tasks");
  await home.app.waitForText("#scheduled-tasks-view .tasks-empty", /暂无定时任务/);
});

await runHomeChecks(build, checks, "home-tasks");
