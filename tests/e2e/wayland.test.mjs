// The home window in a Wayland session: the application as a native Wayland
// client of a headless weston (1366x768, its desktop shell's 32 px panel, no
// X display), with a session bus of its own on which no tray host runs.
// Where each window is comes from the compositor's own list of the windows it
// shows, never from what the application says of itself.
//
//   node tests/e2e/wayland.test.mjs <build folder>
//
// The headless compositor has no seat: nothing can be clicked in the shell
// itself (no dock, no title bars of its own), so every way back is one of the
// application's own: a second start, and the tray's menu as a tray host
// calls it over the bus.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { eventually, runHomeSession } from "./home_harness.mjs";
import { startWeston } from "./weston.mjs";

const build = path.resolve(process.argv[2] || "build");
const binary = path.join(build, "src/kestro");
const OUTPUT = { width: 1366, height: 768 };
const PANEL = 32;
const HOME_TITLE = "Kestro";
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

// The application must find no X display: GTK would take it over Wayland.
delete process.env.DISPLAY;
delete process.env.GDK_BACKEND;
delete process.env.XAUTHORITY;

/** A session bus of the run's own: the address, and a way to end it. */
async function startSessionBus() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-bus-"));
  const child = spawn("dbus-daemon", ["--session", "--nofork", `--address=unix:path=${dir}/bus`, "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  return {
    address,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let weston;
let bus;
try {
  weston = await startWeston(OUTPUT);
  bus = await startSessionBus();
} catch (e) {
  console.log(`not ok - starting the Wayland compositor and the session bus (scripts/setup.sh installs weston)\n    ${e.message}`);
  console.log("0 passed, 1 failed");
  await weston?.stop();
  process.exit(1);
}

const gdbus = (args) =>
  new Promise((resolve, reject) =>
    execFile("gdbus", ["call", "--session", ...args], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, timeout: 10000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`gdbus ${args.join(" ")}: ${stderr || error.message}`)) : resolve(stdout),
    ),
  );

/** The application's tray item on the bus, as a tray host finds it: its connection, the item and its menu. */
async function trayItem(home) {
  const pid = home.app.appPid();
  const names = (await gdbus(["--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"])).match(/':[0-9.]+'/g) ?? [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    const owner = await gdbus(["--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name]).catch(() => "");
    if (!owner.includes(`uint32 ${pid},`)) continue;
    const tree = await gdbus(["--dest", name, "--object-path", "/org/ayatana/NotificationItem", "--method", "org.freedesktop.DBus.Introspectable.Introspect"]).catch(() => "");
    const node = tree.match(/<node name=\\?"([^"\\]+)\\?"/);
    if (!node) continue;
    const item = `/org/ayatana/NotificationItem/${node[1]}`;
    const menu = (await gdbus(["--dest", name, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"])).match(/objectpath '([^']+)'/);
    return { name, item, menu: menu ? menu[1] : `${item}/Menu` };
  }
  return null;
}

/** What a tray host does when the user picks the menu entry labelled `label`. */
async function clickTrayMenu(home, label) {
  const tray = await eventually(() => trayItem(home), 20000, 250);
  const layout = await gdbus(["--dest", tray.name, "--object-path", tray.menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
  const entry = layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`));
  assert.ok(entry, `no tray menu entry ${label} in ${layout}`);
  await gdbus(["--dest", tray.name, "--object-path", tray.menu, "--method", "com.canonical.dbusmenu.Event", "--", entry[1], "clicked", "<int32 0>", "0"]);
}

const homeWindows = async () => (await weston.toplevels()).filter((v) => v.title === HOME_TITLE);
const shown = async () => {
  const views = await homeWindows();
  return views.length === 1 ? views[0] : null;
};
/** Where the window leaves the output's area below the panel; empty when it lies inside. */
function outside(v) {
  const out = [];
  if (v.x < 0) out.push(`left by ${-v.x}`);
  if (v.y < PANEL) out.push(`above by ${PANEL - v.y}`);
  if (v.x + v.width > OUTPUT.width) out.push(`right by ${v.x + v.width - OUTPUT.width}`);
  if (v.y + v.height > OUTPUT.height) out.push(`below by ${v.y + v.height - OUTPUT.height}`);
  return out;
}

const op = (home, name) => home.app.run(`return await window.__KESTRO__.core.invoke("plugin:window|${name}", {});`);

/** Minimises the home window with the page's own button; the compositor no longer shows it. */
async function minimise(home) {
  await home.app.run(`document.querySelector("#window-minimize").click(); return null;`);
  await eventually(async () => (await homeWindows()).length === 0, 10000, 100);
  assert.equal(await op(home, "is_minimized"), true, "the window facility knows the window is minimised");
}

/** A second start of the application, as a launcher starts it: with its activation token. */
async function secondStart(home) {
  const child = spawn(binary, [], {
    env: { ...process.env, ...home.world.env, KESTRO_HEADLESS: "", XDG_ACTIVATION_TOKEN: "kestro-e2e-activation" },
    cwd: home.world.dirs.home,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const code = await new Promise((resolve) => child.on("exit", resolve));
  assert.equal(code, 0, `the second start ended with ${code}: ${output}`);
}

/** The home window is shown again, once, not minimised. */
async function back(home, how) {
  const view = await eventually(shown, 10000, 100).catch(() => null);
  assert.ok(view, `${how}: the compositor does not show the home window (${JSON.stringify(await weston.toplevels())})`);
  assert.equal(await op(home, "is_minimized"), false, `${how}: the window facility still says minimised`);
  assert.deepEqual(outside(view), [], `${how}: ${JSON.stringify(view)}`);
}

const stderrFile = (home) => path.join(home.world.dirs.home, "stderr.log");

check("the home window is shown whole on the output, below the panel, and its place is said to be unknown", async (home) => {
  const view = await eventually(shown, 20000, 200);
  assert.deepEqual(outside(view), [], JSON.stringify(view));
  // GDK under Wayland knows no position: the facility says so rather than (0, 0).
  assert.equal(await op(home, "outer_position"), null);
});

check("no critical is logged for the missing tray host", async (home) => {
  // The tray is built once its menu is on the bus.
  await eventually(() => trayItem(home), 20000, 250);
  const text = fs.existsSync(stderrFile(home)) ? fs.readFileSync(stderrFile(home), "utf8") : "";
  assert.deepEqual(text.split("\n").filter((l) => /Gtk-CRITICAL|Gtk-WARNING/.test(l)), []);
});

check("the office route widens the home window and keeps it whole on the 1366x768 output", async (home) => {
  await home.goto("/ai-chat");
  const before = await eventually(shown, 10000, 100);
  await home.goto("/office");
  const widened = await eventually(async () => {
    const v = await shown();
    return v && v.width === 1242 ? v : null;
  }, 15000, 100).catch(async () => shown());
  assert.equal(widened?.width, 1242, `the office's width: ${JSON.stringify(widened)}`);
  assert.deepEqual(outside(widened), [], JSON.stringify(widened));
  await home.goto("/ai-chat");
  const after = await eventually(async () => {
    const v = await shown();
    return v && v.width === before.width ? v : null;
  }, 15000, 100);
  assert.deepEqual(outside(after), [], JSON.stringify(after));
});

check("a closed home window comes back with a second start and with the tray's 打开主窗口", async (home) => {
  await home.app.run(`document.querySelector("#window-close").click(); return null;`);
  await eventually(async () => (await homeWindows()).length === 0, 10000, 100);
  await secondStart(home);
  await back(home, "closed, then a second start");
  await home.app.run(`document.querySelector("#window-close").click(); return null;`);
  await eventually(async () => (await homeWindows()).length === 0, 10000, 100);
  await clickTrayMenu(home, "打开主窗口");
  await back(home, "closed, then the tray's 打开主窗口");
});

check("a minimised home window comes back with a second start", async (home) => {
  await minimise(home);
  await secondStart(home);
  await back(home, "minimised, then a second start");
});

check("a minimised home window comes back with the tray's 打开主窗口", async (home) => {
  await minimise(home);
  await clickTrayMenu(home, "打开主窗口");
  await back(home, "minimised, then 打开主窗口");
});

check("a minimised home window comes back with a click on the tray icon", async (home) => {
  await minimise(home);
  // An indicator host sends the icon's own click as its secondary activation.
  const tray = await eventually(() => trayItem(home), 20000, 250);
  await gdbus(["--dest", tray.name, "--object-path", tray.item, "--method", "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"]);
  await back(home, "minimised, then a click on the icon");
});

let counts = { passed: 0, failed: 1 };
try {
  counts = await runHomeSession(build, checks, "wayland", {
    env: () => ({ WAYLAND_DISPLAY: weston.display, DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_SESSION_TYPE: "wayland" }),
    // GTK's own warnings go to standard error, not to the application's log.
    launcher: ["sh", "-c", 'exec "$@" 2>>"$HOME/stderr.log"', "sh"],
  });
} finally {
  await bus.stop();
  await weston.stop();
}
console.log(`${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed === 0 ? 0 : 1);
