// The update dialog of "个人中心" in the real application against stand-ins
// that offer a newer release: the dot, the dialog, its progress following the
// application's update_progress, and the end of the run: the release
// installed into the test's own profile and started in place of the
// application, the built program untouched, no restart of it.
//
//   node tests/e2e/home_update.test.mjs <build folder>
//
// Each run ends the application, so each has its own start: one whose release
// announces its length (the percentage moves), one whose release does not
// (the percentage is past 100 from the first piece, so "下载完成" stands while
// the download still runs).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { eventually, runHomeSession } from "./home_harness.mjs";
import { sleep } from "./webdriver.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const APP_IDENTIFIER = "com.kestro.ai";
const digest = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// The stand-ins' release key, and update files kept inside the test's world.
const updateEnv = (standins, dirs) => ({ KESTRO_UPDATER_PUBKEY: standins.info.update_pubkey, TMPDIR: dirs.tmp });

// The hidden window checks for updates once the agent service is up; that
// check finds the release, records it and saves its download.
async function releaseFound(home) {
  const version = home.standins.info.update_version;
  assert.ok(version, "the stand-ins offer a release");
  await eventually(async () => (await home.storeGet("update_info"))?.version === version, 120000, 500);
  await eventually(() => /\[更新\] 更新数据已保存到临时文件/.test(home.app.log()), 60000);
  return version;
}

// Opens "个人中心" (the dot shows), asks for an update check and waits for the dialog.
async function openUpdateDialog(home) {
  const version = await releaseFound(home);
  await home.goto("/settings");
  await home.app.waitForElement("#settings-update-dot");
  await home.app.click("#settings-check-update");
  const dialog = await eventually(async () => (await home.dialogs()).find((d) => d.includes(`检测到新版本${version}`)), 60000);
  assert.match(dialog, /更新内容：1\. 本地替身提供的演示版本/);
  assert.match(dialog, /暂不更新.*立即更新/);
}

// What the update dialog shows now; null once the application has gone.
async function dialogState(home) {
  const read = home.app.run(`const m = document.querySelector(".home-update-dialog .ant-modal");
    const p = document.getElementById("update-progress");
    return { open: !!m && m.offsetParent !== null, percent: p ? Number(p.dataset.percent) : null,
             text: p ? p.querySelector(".home-update-progress-text").textContent : null,
             buttons: m ? m.querySelectorAll("button").length : 0 };`);
  return Promise.race([read, sleep(5000).then(() => null)]).catch(() => null);
}

// The stand-ins hold a download of the release before its first byte and
// before its second half until the file "start" or "half" is in this folder:
// each state the checks look at stands until they let it go. The hidden
// window's own download at its update check goes through released.
const holds = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-release-holds-"));
const release = (name) => fs.writeFileSync(path.join(holds, name), "");
const holdRelease = () => ["start", "half"].forEach((name) => fs.rmSync(path.join(holds, name), { force: true }));

// Presses "立即更新" and reads the dialog until the application has gone;
// the states that showed the progress. At each of `stages` in turn
// ({until(state), then(state)}) the reading waits for a state `until`
// accepts, then runs `then`.
async function startAndFollow(home, stages) {
  await home.clickInDialog("#update-now");
  const seen = [];
  const limit = Date.now() + 180000;  // a guard against a hang
  let stage = 0;
  for (;;) {
    const state = await dialogState(home);
    if (!state) break;
    if (state.percent !== null) seen.push(state);
    if (stage < stages.length && stages[stage].until(state)) await stages[stage++].then(state);
    if (Date.now() > limit) throw new Error(`stuck at stage ${stage}: ${JSON.stringify(seen.at(-1))}`);
    await sleep(20);
  }
  assert.equal(stage, stages.length, "the dialog passed every stage");
  return seen;
}

// Every state of an updating dialog: open, no buttons (so no way to close it),
// the text that belongs to its percentage.
function assertUpdating(seen) {
  assert.ok(seen.length > 0, "the dialog showed its progress");
  for (const s of seen) {
    assert.equal(s.open, true, JSON.stringify(s));
    assert.equal(s.buttons, 0, `no buttons while updating: ${JSON.stringify(s)}`);
    assert.equal(s.text, s.percent >= 100 ? "下载完成" : "正在下载...", JSON.stringify(s));
  }
}

// The application ended into the installed release: started from the
// profile's releases folder, the built program as it was, and no second
// start of it.
async function endedIntoTheRelease(home, builtDigest) {
  await eventually(() => !home.app.running(), 60000, 200);
  const data = path.join(home.world.dirs.data, APP_IDENTIFIER);
  assert.ok(fs.existsSync(path.join(home.world.dirs.home, "standin-release-started")), "the installed release started");
  assert.ok(fs.existsSync(path.join(data, "releases", "current", "kestro")), "installed into the profile");
  assert.equal(digest(binary), builtDigest, "the built program is untouched");
  const log = home.app.log();
  assert.match(log, /\[更新\] 手动下载并安装更新/);
  assert.match(log, /\[更新\] 下载完成/);
  assert.doesNotMatch(log, /下载并安装更新失败/);
  assert.equal(log.match(/Kestro \S+ 启动/g)?.length, 1, "the application did not start again");
}

const builtDigest = fs.existsSync(binary) ? digest(binary) : null;

const sized = [
  {
    name: "a release of announced length: the dot, the dialog, the progress moving with the download, then the installed release runs",
    fn: async (home) => {
      await openUpdateDialog(home);
      holdRelease();
      const seen = await startAndFollow(home, [
        // Held before the first byte: the progress shows its start.
        { until: (s) => s.percent !== null, then: () => release("start") },
        // Held before the second half: a value on the way stands.
        { until: (s) => s.percent > 0 && s.percent < 100, then: () => release("half") },
      ]);
      assertUpdating(seen);
      const percents = seen.map((s) => s.percent);
      assert.equal(percents[0], 0, "the progress starts at 0");
      assert.ok(
        percents.some((p) => p > 0 && p < 100),
        `an intermediate value reached the dialog: ${JSON.stringify([...new Set(percents)])}`,
      );
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "the progress never goes back");
      await endedIntoTheRelease(home, builtDigest);
    },
  },
];

const unsized = [
  {
    name: "a release of no announced length: 下载完成 at 100 from the first piece, the dialog kept open until the installed release runs",
    fn: async (home) => {
      await openUpdateDialog(home);
      holdRelease();
      let complete;
      const seen = await startAndFollow(home, [
        { until: (s) => s.percent !== null, then: () => release("start") },
        // The download is held halfway: 下载完成 stands while it still runs.
        {
          until: (s) => s.percent === 100,
          then: (s) => {
            complete = s;
            release("half");
          },
        },
      ]);
      assertUpdating(seen);
      assert.equal(complete.text, "下载完成");
      await endedIntoTheRelease(home, builtDigest);
    },
  },
];

let passed = 0;
let failed = 0;
for (const [checks, mode] of [
  [sized, "newer"],
  [unsized, "newer-unsized"],
]) {
  release("start");
  release("half");
  const counts = await runHomeSession(build, checks, `home-update-${mode}`, {
    standinOptions: ["--updates", mode, "--release-holds", holds],
    env: updateEnv,
  });
  passed += counts.passed;
  failed += counts.failed;
}
fs.rmSync(holds, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
