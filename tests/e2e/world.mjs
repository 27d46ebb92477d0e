// A private world for one application: home, XDG folders, runtime folder,
// and an "xdg-open" that records what it was asked to open. `env` adds to or
// replaces the application's environment (the test pages, the stand-ins'
// addresses).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export function testWorld({ binary, env: extra = {} }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-e2e-"));
  const dirs = {};
  for (const name of ["home", "data", "config", "cache", "runtime", "bin"]) {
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
    ...extra,
  };
  return {
    root,
    dirs,
    env,
    opened,
    logFile: path.join(dirs.data, "com.kestro.ai", "logs", "Kestro.log"),
    // WebKitWebDriver starts "env" with these arguments, which starts the application.
    launch: () => ({
      binary: "/usr/bin/env",
      args: ["-u", "KESTRO_HEADLESS", ...Object.entries(env).map(([k, v]) => `${k}=${v}`), binary],
    }),
    cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

export const readLog = (world) => (fs.existsSync(world.logFile) ? fs.readFileSync(world.logFile, "utf8") : "");
