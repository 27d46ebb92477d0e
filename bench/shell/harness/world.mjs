// A private world for one program run: home, XDG folders and runtime folder
// in a temporary root, and a copy of the benchmark pages with this run's
// settings, so no run sees what another left behind.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const pagesSource = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "pages");

export function makeWorld(settings) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-bench-shell-"));
  const dirs = {};
  for (const name of ["home", "data", "config", "cache", "runtime"]) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  const pages = path.join(root, "pages");
  fs.cpSync(pagesSource, pages, { recursive: true });
  fs.writeFileSync(path.join(pages, "bench_settings.js"), `window.KESTRO_BENCH_SETTINGS = ${JSON.stringify(settings)};\n`);

  const env = { ...process.env };
  delete env.KESTRO_HEADLESS;
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    NO_AT_BRIDGE: "1",
  });
  return {
    root,
    dirs,
    pages,
    env,
    log: path.join(root, "output.log"),
    cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}
