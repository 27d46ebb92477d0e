// The application updating itself, as a user meets it: the real program
// against the stand-ins, with releases made here and signed with a key made
// for the run. The good release is this build's own program, its version set
// one higher by the file beside it (honoured only while the updates come from
// this machine); the faulty ones are small programs that fail the way a
// broken release does. The good release is made and signed once a run and
// offered to every case that installs it. Each case has a fresh profile;
// the updates come as "quietForce", so every start installs what the
// manifest offers.
//
//   node tests/e2e/self_update.test.mjs <build folder>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

import { HOME_MOBILE, cloudPost, signingKey } from "./home_harness.mjs";
import { startStandins } from "./pages_harness.mjs";
import { eventually, sleep } from "./webdriver.mjs";
import { endProcessesOf, processesOf, readLog, testWorld } from "./world.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const APP_IDENTIFIER = "com.kestro.ai";
const MANIFEST_ROUTE = "/kestro/updates/latest.json";
const RELEASE_ROUTE = "/kestro/updates/test-release.zip";
const TARGET = os.arch() === "arm64" ? "linux-aarch64" : "linux-x86_64";
// Generous margins for a loaded machine under the sanitizers; no check waits for them to pass.
const START_LIMIT = 240000;

// The version this build runs as, and the one its release here announces.
const VERSION = fs.existsSync(binary) ? execFileSync(binary, ["--version"]).toString().trim() : "0.0.0";
const NEXT = VERSION.replace(/(\d+)$/, (n) => String(Number(n) + 1));

// ---- signing, as the release tooling does ----
const keys = crypto.generateKeyPairSync("ed25519");
const keyId = crypto.randomBytes(8);
const rawPublic = keys.publicKey.export({ format: "der", type: "spki" }).subarray(-32);
const b64 = (b) => Buffer.from(b).toString("base64");
const PUBKEY = b64(`untrusted comment: test public key\n${b64(Buffer.concat([Buffer.from("Ed"), keyId, rawPublic]))}\n`);
function sign(file) {
  const digest = crypto.createHash("blake2b512").update(file).digest();
  const signature = crypto.sign(null, digest, keys.privateKey);
  const trusted = "timestamp:1700000000\tfile:release.zip";
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), keys.privateKey);
  return b64(
    `untrusted comment: signature from a test key\n${b64(Buffer.concat([Buffer.from("ED"), keyId, signature]))}\n` +
      `trusted comment: ${trusted}\n${b64(global)}\n`,
  );
}

// ---- releases: stored ZIP archives with Unix modes ----
function zipOf(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { name, data, mode } of entries) {
    const nameBytes = Buffer.from(name);
    const crc = zlib.crc32(data);
    // The fields a local header and its central record share, from "version needed" on.
    const shared = (b, at) => {
      b.writeUInt16LE(20, at);
      b.writeUInt16LE(0x0800, at + 2);
      b.writeUInt16LE(0x21, at + 8);
      b.writeUInt32LE(crc, at + 10);
      b.writeUInt32LE(data.length, at + 14);
      b.writeUInt32LE(data.length, at + 18);
      b.writeUInt16LE(nameBytes.length, at + 22);
      return b;
    };
    const local = shared(Buffer.alloc(30), 4);
    local.writeUInt32LE(0x04034b50, 0);
    const head = shared(Buffer.alloc(46), 6);
    head.writeUInt32LE(0x02014b50, 0);
    head.writeUInt16LE((3 << 8) | 20, 4);
    head.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    head.writeUInt32LE(offset, 42);
    parts.push(local, nameBytes, data);
    central.push(head, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, dir, end]);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-self-update-"));
const holds = path.join(scratch, "holds");
fs.mkdirSync(holds);

// A release of one small program.
const scriptRelease = (script) => zipOf([{ name: "kestro", data: Buffer.from(`#!/bin/sh\n${script}`), mode: 0o755 }]);
const answersVersion = (said, rest) => `if [ "$1" = --version ]; then echo ${said}; exit 0; fi\n${rest}`;
// Waits, noting that it does, until the test lets it go.
const holdAt = (name) => `touch "${holds}/${name}"; while [ ! -e "${holds}/${name}.go" ]; do sleep 0.1; done\n`;
const held = (name) => fs.existsSync(path.join(holds, name));
const letGo = (name) => fs.writeFileSync(path.join(holds, `${name}.go`), "");
// While this file is there, the good release's first start (the one its
// installer makes, with the trial's token) waits before its program runs.
const HOLD_GOOD_FIRST_START = path.join(holds, "hold-good-first-start");

// Each release is made (and signed, see offerRelease) once a run.
const made = new Map();
const release = (name, make) => {
  if (!made.has(name)) {
    const zip = make();
    const file = path.join(scratch, `${name}.zip`);
    fs.writeFileSync(file, zip);
    made.set(name, { file, size: zip.length, signature: sign(zip) });
  }
  return made.get(name);
};

const releases = {
  // This build's program as the next version, started through a small
  // "kestro" in front of it that can hold the first start before it runs.
  good: () =>
    release("good", () =>
      zipOf([
        {
          name: "kestro",
          data: Buffer.from(
            `#!/bin/sh\nif [ -n "$KESTRO_RELEASE_TRIAL" ] && [ -e "${HOLD_GOOD_FIRST_START}" ]; then ${holdAt("good-first-start")}fi\n` +
              `exec "$(dirname "$0")/kestro.bin" "$@"\n`,
          ),
          mode: 0o755,
        },
        { name: "kestro.bin", data: fs.readFileSync(binary), mode: 0o755 },
        { name: "kestro.bin.version", data: Buffer.from(`${NEXT}\n`), mode: 0o644 },
      ]),
    ),
  // A library the program needs is missing on this machine.
  cannotStart: () =>
    release("cannotStart", () =>
      scriptRelease(
        "echo 'kestro: error while loading shared libraries: libwebkit2gtk-4.1.so.0: cannot open shared object file' >&2\nexit 127\n",
      ),
    ),
  // Passes its check run, then ends before its main loop runs.
  diesBeforeConfirming: () =>
    release("diesBeforeConfirming", () => scriptRelease(answersVersion(NEXT, "echo 'cannot open display' >&2\nexit 3\n"))),
  // The previous program shipped under the new version's manifest.
  mispackaged: () => release("mispackaged", () => scriptRelease(answersVersion(VERSION, "exit 0\n"))),
  // Held in its check run: the install stands with its staging folder.
  heldInCheck: () =>
    release("heldInCheck", () =>
      scriptRelease(`if [ "$1" = --version ]; then ${holdAt("check")}echo ${NEXT}; exit 0; fi\nexit 0\n`),
    ),
  // Held in its first start, before it confirms.
  heldInFirstStart: () => release("heldInFirstStart", () => scriptRelease(answersVersion(NEXT, holdAt("first-start")))),
};

// ---- the update server: the manifest and the release here, everything else from the stand-ins ----
const offer = { manifest: null, release: null, huge: false, hugeSent: 0, releaseHits: 0 };
function offerRelease({ file, size, signature }, version = NEXT) {
  offer.release = { file, size };
  offer.huge = false;
  offer.manifest = JSON.stringify({
    version,
    notes: "测试版本",
    pub_date: "2026-01-01T00:00:00Z",
    type: "quietForce",
    platforms: { [TARGET]: { url: `${server.base}${RELEASE_ROUTE}`, signature } },
  });
}

function serveHugeManifest(res) {
  // 400 MB of notes, sent until the reader stops.
  res.writeHead(200, { "content-type": "application/json" });
  const piece = Buffer.alloc(1024 * 1024, "x");
  let left = 400;
  res.write(`{"version":"${NEXT}","type":"quietForce","notes":"`);
  const more = () => {
    while (left > 0) {
      left--;
      offer.hugeSent += piece.length;
      if (!res.write(piece)) return res.once("drain", more);
    }
    res.end('"}');
  };
  res.on("close", () => (left = 0));
  more();
}

let upstream;
const server = http.createServer((req, res) => {
  if (req.url === MANIFEST_ROUTE) {
    if (offer.huge) return serveHugeManifest(res);
    if (!offer.manifest) return res.writeHead(204).end();
    return res.writeHead(200, { "content-type": "application/json" }).end(offer.manifest);
  }
  if (req.url === RELEASE_ROUTE && offer.release) {
    offer.releaseHits++;
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": offer.release.size });
    return fs.createReadStream(offer.release.file).pipe(res);
  }
  const target = new URL(req.url, upstream);
  const forward = http.request(target, { method: req.method, headers: { ...req.headers, host: target.host } }, (up) => {
    res.writeHead(up.statusCode, up.headers);
    up.pipe(res);
  });
  forward.on("error", () => res.destroy());
  req.pipe(forward);
});

// ---- the application in a world of its own ----
function newWorld() {
  const world = testWorld(binary, {
    env: (dirs) => ({
      KESTRO_CLOUD_BASE: standins.info.cloud_base,
      KESTRO_DOWNLOAD_BASE: server.base,
      KESTRO_UPDATER_PUBKEY: PUBKEY,
      TMPDIR: dirs.tmp,
    }),
  });
  delete world.env.KESTRO_AUTOMATION;
  world.releases = path.join(world.dirs.data, APP_IDENTIFIER, "releases");
  // Logged in already: the hidden window checks for updates once the agent service is up.
  const folder = path.join(world.dirs.data, APP_IDENTIFIER);
  fs.mkdirSync(folder, { recursive: true });
  const user = { userId: login.userId, mobile: HOME_MOBILE };
  fs.writeFileSync(
    path.join(folder, "store.json"),
    JSON.stringify({ token: login.token, userId: login.userId, isLoginCheck: true, userInfo: user }),
  );
  return world;
}

// Starts the program the user installed (this build's), or `program`, in
// `world`; what it says on standard error is kept.
function start(world, program = binary) {
  const child = spawn(program, [], { env: { ...process.env, ...world.env }, stdio: ["ignore", "ignore", "pipe"], detached: true });
  child.unref();
  child.said = "";
  child.stderr.on("data", (d) => (child.said += d));
  child.stderr.unref?.();
  child.ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return child;
}
const ends = (child, what) =>
  Promise.race([child.ended, sleep(START_LIMIT).then(() => Promise.reject(new Error(`${what} never ended`)))]);

const log = (world) => readLog(world);
const count = (world, re) => (log(world).match(new RegExp(re.source, "g")) || []).length;
const waitForLog = (world, re, times = 1) =>
  eventually(() => count(world, re) >= times, START_LIMIT, 200).catch(() => {
    throw new Error(`the log never showed ${re} ${times}x:\n${log(world).slice(-4000)}`);
  });
const exeOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
};
const parentOf = (pid) => {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ")[1]);
  } catch {
    return null;
  }
};
// The application processes of `world` (not what they started); the good
// release's program is kestro.bin. A child the application is starting
// shows its program until the child's own has replaced it: not a copy.
const appsOf = (world) => {
  const apps = processesOf(world).filter((pid) => /\/kestro(\.bin)?$/.test(exeOf(pid) ?? ""));
  return apps.filter((pid) => !apps.includes(parentOf(pid)));
};
const linkOf = (world, name) => {
  try {
    return fs.readlinkSync(path.join(world.releases, name));
  } catch {
    return null;
  }
};
const entries = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder).sort() : []);
const stateOf = (world) => JSON.parse(fs.readFileSync(path.join(world.releases, "release-state.json"), "utf8"));
const GOOD_PROGRAM = (world) => path.join(world.releases, NEXT, "kestro.bin");
const CURRENT_PROGRAM = (world) => path.join(world.releases, "current", "kestro");
// The program the autostart entry starts (its Exec key's first argument).
function autostartProgram(world) {
  const entry = fs.readFileSync(path.join(world.dirs.config, "autostart", `${APP_IDENTIFIER}.desktop`), "utf8");
  const exec = entry.match(/^Exec=(?:"((?:[^"\\]|\\.)*)"|(\S+))/m);
  return exec ? (exec[1] ?? exec[2]).replace(/\\\\(.)/g, "$1").replace(/\\(.)/g, "$1") : null;
}
const started = (v) => new RegExp(`Kestro ${v.replace(/\./g, "\\.")} 启动`);

// Installs the good release and holds its first start before its program
// runs; by then the installer's application has gone (its single-instance
// claim too) and it waits for that start. Answers the installer.
async function installHoldingItsFirstStart(world) {
  fs.writeFileSync(HOLD_GOOD_FIRST_START, "");
  offerRelease(releases.good());
  const installer = start(world);
  await eventually(() => held("good-first-start"), START_LIMIT, 200);
  return installer;
}

const checks = [
  {
    name: "a good release: proven, made current, its first start confirms, and the installed copy started later hands over to it",
    fn: async (world) => {
      offerRelease(releases.good());
      const installer = start(world);
      await waitForLog(world, /\[更新\] 已启动新版本: /);
      // The version that installed ends once the new one confirmed.
      await ends(installer, "the installing version");
      assert.equal(linkOf(world, "current"), NEXT);
      assert.match(log(world), new RegExp(`\\[更新\\] 新版本 ${NEXT.replace(/\./g, "\\.")} 已确认启动`));
      const apps = appsOf(world);
      assert.equal(apps.length, 1, `one application runs: ${apps.map(exeOf)}`);
      assert.equal(exeOf(apps[0]), GOOD_PROGRAM(world));
      // The new version finds nothing newer: no second install.
      await waitForLog(world, /\[更新\] 当前已是最新版本/);
      assert.equal(offer.releaseHits, 1);

      await endProcessesOf(world);
      start(world);
      await waitForLog(world, started(NEXT), 2);
      const again = appsOf(world);
      assert.equal(again.length, 1);
      assert.equal(exeOf(again[0]), GOOD_PROGRAM(world), "the installed copy handed over");
      assert.equal(count(world, started(VERSION)), 1);
      assert.equal(count(world, /静默强制升级 - 开始自动安装/), 1);
    },
  },
  {
    name: "a log-out during the update (the installer ended after the switch, before the first start): the next start through current runs the new version and the autostart entry names a program that is there",
    fn: async (world) => {
      const installer = await installHoldingItsFirstStart(world);
      assert.equal(linkOf(world, "current"), NEXT);
      // The session ends: the installer, and the first start it made before that ran.
      process.kill(installer.pid, "SIGKILL");
      await endProcessesOf(world);
      fs.rmSync(HOLD_GOOD_FIRST_START);

      // The next log-in, or the launcher: the new release, without the trial's token.
      start(world, CURRENT_PROGRAM(world));
      await eventually(() => /已确认启动|从未确认启动/.test(log(world)), START_LIMIT, 200);
      assert.match(log(world), new RegExp(`\\[更新\\] 新版本 ${NEXT.replace(/\./g, "\\.")} 已确认启动`));
      assert.deepEqual(appsOf(world).map(exeOf), [GOOD_PROGRAM(world)], "one version runs");
      assert.equal(linkOf(world, "current"), NEXT);
      assert.doesNotMatch(log(world), /从未确认启动|已恢复上一版本/);
      assert.deepEqual(stateOf(world), {});
      // Written anew by this start (the installer's named the copy it ran from).
      const current = path.join(world.releases, "current", "kestro.bin");
      await eventually(() => autostartProgram(world) === current, START_LIMIT, 200).catch(() => undefined);
      const autostart = autostartProgram(world);
      assert.equal(autostart, current);
      assert.ok(fs.existsSync(autostart), `the autostart entry names ${autostart}`);

      // It runs on as the current version: its own check finds nothing newer.
      await waitForLog(world, /\[更新\] 当前已是最新版本/);

      // And the log-in after it runs that version again.
      await endProcessesOf(world);
      start(world, autostart);
      await waitForLog(world, started(NEXT), 2);
      await waitForLog(world, /\[更新\] 当前已是最新版本/, 2);
      assert.deepEqual(appsOf(world).map(exeOf), [GOOD_PROGRAM(world)]);
      assert.equal(linkOf(world, "current"), NEXT);
      assert.deepEqual(stateOf(world), {});
      assert.equal(count(world, /静默强制升级 - 开始自动安装/), 1);
    },
  },
  {
    name: "a second start during the installer's wait: it waits for the trial's outcome and hands over; the update completes, one version runs, nothing refused",
    fn: async (world) => {
      const installer = await installHoldingItsFirstStart(world);
      const click = start(world);
      await eventually(
        () => click.said.includes("[更新] 新版本正在试运行，等待其结果") || /从未确认启动/.test(log(world)),
        START_LIMIT,
        200,
      );
      assert.match(click.said, /新版本正在试运行，等待其结果/, log(world).slice(-3000));
      letGo("good-first-start");
      await waitForLog(world, /\[更新\] 已启动新版本: /);
      await ends(installer, "the installing version");
      assert.deepEqual(await ends(click, "the second start"), { code: 0, signal: null });
      await waitForLog(world, /\[单实例\] 应用已在运行，收到第二次启动/);
      assert.deepEqual(appsOf(world).map(exeOf), [GOOD_PROGRAM(world)], "one version runs");
      assert.equal(linkOf(world, "current"), NEXT);
      assert.deepEqual(stateOf(world), {}, "nothing refused");
      assert.doesNotMatch(log(world), /未能确认启动|从未确认启动|已恢复上一版本/);
    },
  },
  {
    name: "a release whose program cannot start: refused with why, nothing switched, the running version goes on",
    fn: async (world) => {
      offerRelease(releases.cannotStart());
      start(world);
      await waitForLog(world, /静默强制升级安装失败: /);
      assert.match(
        log(world),
        /静默强制升级安装失败: install failed: the new version does not start: exit code 127: kestro: error while loading shared libraries: libwebkit2gtk-4\.1\.so\.0/,
      );
      assert.equal(linkOf(world, "current"), null);
      assert.deepEqual(entries(world.releases), ["release-state.json"]);
      const apps = appsOf(world);
      assert.equal(apps.length, 1);
      assert.equal(exeOf(apps[0]), binary);
    },
  },
  {
    name: "a release that ends before it confirms: back to the previous version, which starts again and does not install it twice",
    fn: async (world) => {
      offerRelease(releases.diesBeforeConfirming());
      start(world);
      await waitForLog(world, /未能确认启动 \(退出码 3\)，已恢复上一版本/);
      await waitForLog(world, started(VERSION), 2);
      await waitForLog(world, /\[更新\] 不再自动安装: release \S+ failed before/);
      assert.equal(linkOf(world, "current"), null);
      assert.doesNotMatch(log(world), /已启动新版本/);
      assert.equal(count(world, /静默强制升级 - 开始自动安装/), 1);
      assert.equal(offer.releaseHits, 1);
      assert.deepEqual(appsOf(world).map(exeOf), [binary]);
    },
  },
  {
    name: "a mispackaged release under quietForce: one install, refused, and no loop at the next start",
    fn: async (world) => {
      offerRelease(releases.mispackaged());
      start(world);
      await waitForLog(world, /静默强制升级安装失败: /);
      assert.ok(log(world).includes(`the new version does not start: it is version "${VERSION}", not ${NEXT}`), log(world).slice(-3000));
      await endProcessesOf(world);
      start(world);
      await waitForLog(world, started(VERSION), 2);
      await waitForLog(world, /\[更新\] 不再自动安装: /);
      assert.equal(count(world, /静默强制升级 - 开始自动安装/), 1);
      assert.equal(offer.releaseHits, 1);
      assert.equal(linkOf(world, "current"), null);
    },
  },
  {
    name: "kill -9 during the install's check run: the next start runs the working version and sweeps the leftovers",
    fn: async (world) => {
      offerRelease(releases.heldInCheck());
      const app = start(world);
      await eventually(() => fs.existsSync(path.join(holds, "check")), START_LIMIT, 200);
      assert.ok(entries(world.releases).some((n) => n.startsWith(".staging-")), entries(world.releases).join(" "));
      process.kill(app.pid, "SIGKILL");
      await endProcessesOf(world);
      fs.rmSync(path.join(holds, "check"));
      offer.manifest = null;
      start(world);
      await waitForLog(world, started(VERSION), 2);
      await waitForLog(world, /\[更新\] 当前已是最新版本/);
      assert.deepEqual(entries(world.releases).filter((n) => n !== "release-state.json"), []);
      assert.match(log(world), /\[更新\] 已清理 \S+\.staging-/);
    },
  },
  {
    name: "kill -9 after the switch, before the first start confirmed: the next start goes back and sweeps the unconfirmed release",
    fn: async (world) => {
      offerRelease(releases.heldInFirstStart());
      const app = start(world);
      await eventually(() => fs.existsSync(path.join(holds, "first-start")), START_LIMIT, 200);
      assert.equal(linkOf(world, "current"), NEXT);
      process.kill(app.pid, "SIGKILL");
      await endProcessesOf(world);
      fs.rmSync(path.join(holds, "first-start"));
      start(world);
      await waitForLog(world, new RegExp(`新版本 ${NEXT.replace(/\./g, "\\.")} 从未确认启动，已恢复上一版本`));
      await waitForLog(world, /\[更新\] 不再自动安装: /);
      assert.equal(linkOf(world, "current"), null);
      assert.deepEqual(entries(world.releases), ["release-state.json", "release-trial.lock"]);
      assert.deepEqual(appsOf(world).map(exeOf), [binary]);
    },
  },
  {
    name: "an exit signal while the installer waits for the first start: the installer ends as asked",
    fn: async (world) => {
      offerRelease(releases.heldInFirstStart());
      const installer = start(world);
      await eventually(() => fs.existsSync(path.join(holds, "first-start")), START_LIMIT, 200);
      process.kill(installer.pid, "SIGTERM");
      const ended = await ends(installer, "the installer");
      fs.rmSync(path.join(holds, "first-start"));
      assert.deepEqual(ended, { code: null, signal: "SIGTERM" });
      assert.doesNotMatch(log(world), /已启动新版本/);
    },
  },
  {
    name: "a 400 MB manifest: refused with a clear text after a bounded read; the store stays small",
    fn: async (world) => {
      offer.huge = true;
      offer.hugeSent = 0;
      start(world);
      await waitForLog(world, /\[更新\] 检查更新失败: the release manifest is larger than \d+ bytes/);
      assert.ok(offer.hugeSent < 64 * 1024 * 1024, `the manifest was read only so far: ${offer.hugeSent} bytes sent`);
      const store = path.join(world.dirs.data, APP_IDENTIFIER, "store.json");
      assert.ok(!fs.existsSync(store) || fs.statSync(store).size < 64 * 1024, "store.json stays small");
      assert.equal(appsOf(world).length, 1);
    },
  },
];

let standins;
let login;
let passed = 0;
let failed = 0;
try {
  if (!fs.existsSync(binary)) throw new Error(`the application binary is missing: ${binary}`);
  standins = await startStandins(build);
  upstream = standins.info.download_base;
  login = await cloudPost(standins, signingKey(build), "/loginApi/v1/loginByMobile", {
    mobile: HOME_MOBILE,
    verifyCode: standins.info.login_code,
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  server.base = `http://127.0.0.1:${server.address().port}`;
  const only = process.env.KESTRO_SELF_UPDATE_ONLY;
  for (const c of checks) {
    if (only && !c.name.includes(only)) continue;
    const world = newWorld();
    offer.releaseHits = 0;
    for (const name of fs.readdirSync(holds)) fs.rmSync(path.join(holds, name));
    let ok = false;
    const began = Date.now();
    try {
      await c.fn(world);
      ok = true;
      passed++;
      console.log(`ok - ${c.name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}`);
    } finally {
      await endProcessesOf(world);
      if (ok) world.cleanup();
      else console.log(`    kept for inspection: ${world.root}`);
    }
  }
} catch (e) {
  failed++;
  console.log(`not ok - setting up the update road\n    ${String(e && e.stack ? e.stack : e)}`);
} finally {
  server.close();
  server.closeAllConnections?.();
  if (standins) await standins.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
