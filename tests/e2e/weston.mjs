// A headless Wayland compositor of the run's own (weston with its desktop
// shell and its 32 px panel, a socket in a folder of its own, no X display)
// and what it says of its windows: its scene graph, read through its debug
// protocol, is the compositor's own list of the windows it shows and where.
//
//   const weston = await startWeston({ width: 1366, height: 768 });
//   weston.display              // WAYLAND_DISPLAY for a client (an absolute path)
//   await weston.toplevels()    // [{ title, x, y, width, height }], shown windows only
//   await weston.stop();
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { eventually } from "./webdriver.mjs";

const SOCKET = "wayland-e2e";

/**
 * The windows (xdg toplevels) of a scene graph dump, in the layers the
 * compositor shows. A minimised window is in none of them.
 */
export function parseToplevels(dump) {
  const out = [];
  let current = null;
  for (const line of dump.split("\n")) {
    const view = line.match(/^\s*View \d+ \(role xdg_toplevel, .*top-level window '(.*)' of /);
    if (view) {
      current = { title: view[1] };
      out.push(current);
      continue;
    }
    if (/^\s*View \d+ /.test(line) || /^Layer /.test(line)) current = null;
    const place = current && line.match(/^\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)/);
    if (place) {
      const [x, y, right, bottom] = place.slice(1).map(Number);
      Object.assign(current, { x, y, width: right - x, height: bottom - y });
    }
  }
  return out.filter((v) => v.width !== undefined);
}

export async function startWeston({ width, height }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-weston-"));
  fs.chmodSync(dir, 0o700);
  const env = { ...process.env, XDG_RUNTIME_DIR: dir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const log = path.join(dir, "weston.log");
  const child = spawn(
    "weston",
    ["--backend=headless-backend.so", "--shell=desktop-shell.so", "--no-config", `--socket=${SOCKET}`, `--width=${width}`, `--height=${height}`, "--idle-time=0", "--debug", `--log=${log}`],
    { env, stdio: "ignore" },
  );
  const socket = path.join(dir, SOCKET);
  const dumpEnv = { ...env, WAYLAND_DISPLAY: SOCKET };
  const sceneGraph = () =>
    new Promise((resolve, reject) =>
      execFile("weston-debug", ["scene-graph"], { env: dumpEnv, timeout: 10000 }, (error, stdout) => (error ? reject(error) : resolve(stdout))),
    );
  const weston = {
    display: socket,
    log: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8") : ""),
    sceneGraph,
    toplevels: async () => parseToplevels(await sceneGraph()),
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    // Up once its shell's panel is on the scene.
    await eventually(async () => {
      if (child.exitCode !== null) throw new Error(`weston ended (${child.exitCode}): ${weston.log()}`);
      return fs.existsSync(socket) && /panel for output/.test(await sceneGraph());
    }, 20000, 200);
  } catch (e) {
    await weston.stop();
    throw e;
  }
  return weston;
}
