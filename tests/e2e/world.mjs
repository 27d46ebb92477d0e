// A private world for one application: home, XDG folders, runtime folder,
// and an "xdg-open" that records what it was asked to open. With `pages`
// the application serves that folder instead of its embedded pages; `env`
// adds to or replaces the application's environment (the stand-ins'
// addresses), or is a function of the world's folders that answers those
// values; `launcher` is a command line the application runs under (its
// program found in PATH).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Driver, eventually } from "./webdriver.mjs";

export function testWorld(binary, { pages, env: extra = {}, launcher = [] } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-"));
  const dirs = {};
  for (const name of ["home", "data", "config", "cache", "runtime", "bin", "tmp"]) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  const opened = path.join(root, "opened.txt");
  fs.writeFileSync(path.join(dirs.bin, "xdg-open"), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$KESTRO_E2E_OPENED"\n', {
    mode: 0o755,
  });
  const env = {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    PATH: `${dirs.bin}:${process.env.PATH}`,
    KESTRO_AUTOMATION: "1",
    KESTRO_E2E_OPENED: opened,
    NO_AT_BRIDGE: "1",
    // Nothing listens here: the agent service start-up fails at once instead
    // of reaching out to the maker's download server.
    KESTRO_DOWNLOAD_BASE: "http://127.0.0.1:9",
    // Each world's cache starts empty, so Mesa's shader cache never hits; it
    // only leaves the web process writing into the world after the end.
    MESA_SHADER_CACHE_DISABLE: "true",
  };
  if (pages) env.KESTRO_TEST_PAGES = pages;
  Object.assign(env, typeof extra === "function" ? extra(dirs) : extra);
  return {
    root,
    dirs,
    env,
    opened,
    logFile: path.join(dirs.data, "com.kestro.ai", "logs", "Kestro.log"),
    // WebKitWebDriver starts "env" with these arguments, which starts the application.
    launch: () => ({
      binary: "/usr/bin/env",
      args: ["-u", "KESTRO_HEADLESS", ...Object.entries(env).map(([k, v]) => `${k}=${v}`), ...launcher, binary],
    }),
    // The web process may still be writing its caches for a moment after the
    // application has ended; a folder it still writes to is left behind.
    cleanup: () => {
      try {
        fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (e) {
        console.log(`    could not remove ${root}: ${e.message}`);
      }
    },
  };
}

// The processes that run with this world's environment: the application
// (also after it restarted itself, when it is no child of the driver any
// more; a new start beside it would only hand over to it and end) and what
// it started.
export function processesOf(world) {
  const mark = `KESTRO_E2E_OPENED=${world.opened}`;
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (env.includes(mark)) out.push(Number(name));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return out;
}

// Ends the processes of `world` and `more` (pids) and waits until they are gone.
export async function endProcessesOf(world, more = []) {
  const pids = [...new Set([...more, ...processesOf(world)])];
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
  await eventually(() => pids.every((pid) => !fs.existsSync(`/proc/${pid}`)), 15000).catch(() => undefined);
}

export const readLog = (world) => (fs.existsSync(world.logFile) ? fs.readFileSync(world.logFile, "utf8") : "");

// Starts the application in `world` under WebKitWebDriver and runs `checks`
// ({name, fn({session, world})}, fn may answer {skip: reason}) in order;
// prints one line per check and "N passed, M failed", then ends the process.
export async function runChecks(checks, { binary, world, verbose }) {
  if (!fs.existsSync(binary)) {
    console.log(`not ok - the application binary is missing: ${binary}`);
    console.log("0 passed, 1 failed");
    process.exit(1);
  }
  let driver;
  let session;
  let passed = 0;
  let failed = 0;
  try {
    driver = await Driver.start({ log: verbose ? (t) => process.stderr.write(t) : undefined });
    const { binary: launcher, args } = world.launch();
    session = await driver.newSession(launcher, args);
    for (const c of checks) {
      try {
        const outcome = await c.fn({ session, world });
        if (outcome && outcome.skip) console.log(`skip - ${c.name} (${outcome.skip})`);
        else {
          passed++;
          console.log(`ok - ${c.name}`);
        }
      } catch (e) {
        failed++;
        console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}`);
      }
    }
  } catch (e) {
    failed++;
    console.log(`not ok - starting the application\n    ${String(e && e.stack ? e.stack : e)}`);
    const log = readLog(world);
    if (log) console.log(`    application log:\n${log.replace(/^/gm, "      ")}`);
  } finally {
    if (session) await session.end();
    if (driver) await driver.stop();
    // A session that lost its web process no longer ends the application
    // with it: what the run started is ended here either way.
    await endProcessesOf(world);
    if (failed === 0) world.cleanup();
    else console.log(`    kept for inspection: ${world.root}`);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
