// Log-out in the real application against the stand-ins: the application
// restarts itself in place and comes back in the login window, and a login
// through the form brings the home window back, three times in a row.
//
//   node tests/e2e/home_logout.test.mjs <build folder>
//
// The restart is an exec of the same process: its first instance's session
// ends with it, and the checks attach to the new instance (PagesApp.reattach).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { eventually, HOME_MOBILE, runHomeSession } from "./home_harness.mjs";

const build = path.resolve(process.argv[2] || "build");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS || path.join(build, "e2e-artifacts");

const starts = (home) => home.app.log().split("\n").filter((l) => /\] Kestro \S+ 启动$/.test(l)).length;

// The sockets and pipes a process holds besides its standard streams: each
// names its own kernel object, so one that an exec handed on shows up again
// under the same name.
function socketsAndPipes(pid) {
  const held = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    if (Number(fd) < 3) continue;
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (/^(socket|pipe):\[\d+\]$/.test(target)) held.add(target);
    } catch {
      // Closed meanwhile.
    }
  }
  return held;
}

// The children of a process with their names and states ("S", "Z", ...).
function childrenOf(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    let listed = "";
    try {
      listed = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8");
    } catch {
      continue;  // the thread ended meanwhile
    }
    for (const child of listed.trim().split(/\s+/).filter(Boolean).map(Number)) {
      try {
        const stat = fs.readFileSync(`/proc/${child}/stat`, "utf8");
        const close = stat.lastIndexOf(")");
        out.push({ pid: child, name: stat.slice(stat.indexOf("(") + 1, close), state: stat[close + 2] });
      } catch {
        // Reaped meanwhile.
      }
    }
  }
  return out;
}

async function logOut(home) {
  await home.goto("/settings");
  await home.app.click("#settings-logout");
  await home.clickInDialog("#logout-confirm");
}

async function logInThroughTheForm(home) {
  const { app, standins } = home;
  await app.typeInto("#login-mobile", HOME_MOBILE);
  await app.typeInto("#login-code", standins.info.login_code);
  await app.click("#login-submit");
  await home.window();
}

const checks = [
  {
    name: "a log-out restarts into the login window, three times in a row, with nothing of the instance before",
    fn: async (home) => {
      const rounds = 3;
      for (let round = 1; round <= rounds; round++) {
        const pid = home.app.appPid();
        const before = starts(home);
        const held = socketsAndPipes(pid);
        // The web helpers of this instance end with it; the next one must reap them.
        const helpers = childrenOf(pid).filter((c) => c.name.startsWith("WebKit")).map((c) => c.pid);
        assert.ok(helpers.length > 0, `round ${round}: the instance has web helpers`);
        const logLength = home.app.log().length;
        await logOut(home);
        await eventually(() => starts(home) > before, 60000);
        await home.app.reattach();
        await home.app.window("login_panel");
        await home.app.waitForElement("#login-view", 120000);
        // Shown, and the start-up view gone: what the user sees is the form.
        await eventually(() => home.app.run('return !!document.getElementById("login-submit")?.offsetParent && !document.getElementById("start-view");'));
        // The picture once the view has been painted (it lags the page by a frame or two).
        await home.app.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await new Promise((r) => setTimeout(r, 500));");
        await home.app.screenshot(path.join(artifacts, `home-logout-login-${round}.png`));

        assert.equal(home.app.appPid(), pid, `round ${round}: the same process restarted in place`);
        assert.equal(await home.storeGet("token"), "(absent)", `round ${round}: the log-out was kept`);
        const inherited = [...socketsAndPipes(pid)].filter((t) => held.has(t));
        assert.deepEqual(inherited, [], `round ${round}: sockets or pipes of the instance before`);
        const after = home.app.log().slice(logLength);
        assert.doesNotMatch(after, /端口 19000 已被占用/, `round ${round}: the new instance found its port free`);
        assert.match(after, /办公室状态服务器已启动/, `round ${round}`);
        // Gone, not left as zombies: they are the children of the process still.
        await eventually(() => {
          const left = childrenOf(pid).filter((c) => helpers.includes(c.pid));
          if (left.length) throw new Error(`round ${round}: the helpers of the instance before are left: ${JSON.stringify(left)}`);
          return true;
        }, 60000);
        if (round < rounds) await logInThroughTheForm(home);
      }
      // A child that just ended may wait a moment for its reaping; none stays.
      await eventually(() => {
        const zombies = childrenOf(home.app.appPid()).filter((c) => c.state === "Z");
        if (zombies.length) throw new Error(`ended children left unreaped: ${JSON.stringify(zombies)}`);
        return true;
      });
    },
  },
];

const { passed, failed } = await runHomeSession(build, checks, "home-logout");
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
