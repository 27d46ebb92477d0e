// The networks users have, each in a world of its own against the stand-ins:
// a proxy in the environment (plain, dead, SOCKS, with a password), GNOME's
// system proxy, a Wi-Fi login page in front of the maker, and a line that
// trickles. The runner's network has loopback only; the maker's servers go
// by a name that only the test's proxy resolves, so whatever reaches them
// went through it, and the proxy's record tells what else did.
//
//   node tests/e2e/networks.test.mjs <build folder>
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

import { PORTAL_PAGE, startFakeProxy } from "../fakes/fake_proxy.mjs";
import { HOME_MOBILE, cloudPost, signingKey, zoduz } from "./home_harness.mjs";
import { PagesApp, pagesWorld, requireBuilt, startStandins } from "./pages_harness.mjs";
import { eventually } from "./webdriver.mjs";

const build = path.resolve(process.argv[2] ?? "build");
const binary = path.join(build, "src/kestro");
const verbose = process.env.KESTRO_E2E_VERBOSE === "1";
requireBuilt(build);

const MAKER = "maker.kestro.test";
const PROXY_PASSWORD = "pr0xy-Secret-77";
const isLoopback = (host) => /^127\.|^localhost$|^::1$|^0:0:0:0:0:0:0:1$|^\[::1\]$/i.test(host);

// The maker's addresses under the name only the proxy resolves.
const onMaker = (standins) => ({
  KESTRO_CLOUD_BASE: standins.info.cloud_base.replace("127.0.0.1", MAKER),
  KESTRO_DOWNLOAD_BASE: standins.info.download_base.replace("127.0.0.1", MAKER),
});
const portOf = (address) => Number(new URL(address).port);

// A port of 127.0.0.1 that nothing listens on: a proxy client that quit.
async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Every file under `folder` whose bytes hold `text`.
function filesHolding(folder, text) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isFile()) {
        try {
          if (fs.readFileSync(file).includes(text)) found.push(file);
        } catch {
          // Gone meanwhile.
        }
      }
    }
  };
  walk(folder);
  return found;
}

// One HTTP server on 127.0.0.1 answering every request with `answer(req, res)`.
async function serve(answer) {
  const sockets = new Set();
  const server = http.createServer(answer);
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      }),
  };
}

// The home window of a saved login (the login keys written into a fresh
// profile's store, as home_harness.mjs does) in a world whose environment
// `env(standins, dirs)` answers; `inspect({app, world, standins})` runs on it.
// Ends everything either way, also when home never comes.
async function withHome(env, inspect) {
  const standins = await startStandins(build);
  const login = await cloudPost(standins, signingKey(build), "/loginApi/v1/loginByMobile", {
    mobile: HOME_MOBILE,
    verifyCode: standins.info.login_code,
  });
  const world = pagesWorld(binary, standins, (dirs) => env(standins, dirs));
  const folder = path.join(world.dirs.data, "com.kestro.ai");
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(
    path.join(folder, "store.json"),
    JSON.stringify({ token: login.token, userId: login.userId, isLoginCheck: true, userInfo: { userId: login.userId, mobile: HOME_MOBILE } }),
  );
  return runApp(standins, world, "home_panel", (app) => app.waitForElement("#home-nav", 120000), inspect);
}

// A fresh profile whose start-up goes to the download server at
// `downloadBase`; `inspect({app, world, standins})` runs on its login window.
async function withFreshStart(downloadBase, inspect) {
  const standins = await startStandins(build);
  const world = pagesWorld(binary, standins, { KESTRO_DOWNLOAD_BASE: downloadBase });
  return runApp(standins, world, "login_panel", async () => {}, inspect);
}

// Starts the application in `world`, waits on the window of `label` until
// `ready(app)`, runs `inspect`; ends the application and the stand-ins either way.
async function runApp(standins, world, label, ready, inspect) {
  let app;
  try {
    app = await new PagesApp(world, verbose).start();
    await app.window(label);
    await ready(app);
    await inspect({ app, world, standins });
    world.cleanup();
  } catch (e) {
    if (app) e.message += `\n    application log:\n${app.log().replace(/^/gm, "      ")}`;
    throw e;
  } finally {
    if (app) await app.stop();
    await standins.stop();
  }
}

// The port of the test driver's inspector server, which the application's
// automation connects to through GIO's own resolver: the test's machinery,
// not a call of the application's.
function driverPort(app) {
  const pid = app.appPid();
  const entry = pid && fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").find((e) => e.startsWith("WEBKIT_INSPECTOR_SERVER="));
  return entry ? Number(entry.split(":").pop()) : -1;
}

// What of this machine's reached the proxy, besides `allowed(record)`.
const localRecords = (proxy, app, allowed = () => false) => {
  const driver = driverPort(app);
  return proxy
    .requests()
    .filter((r) => isLoopback(r.host) && r.port !== driver && !allowed(r))
    .map((r) => `${r.kind} ${r.method} ${r.host}:${r.port}${r.path}`);
};
const noLoopback = (proxy, app) => assert.deepEqual(localRecords(proxy, app), [], "nothing of this machine's reached the proxy");

// The office view in the current window, driven through each of its calls to
// the office server: the status polls and the lists' load as it opens, then
// an edict (its reply stream, and the saves of both lists it adds to).
async function useOffice(app) {
  const page = "kestro://localhost/office.html";
  await app.session.navigate(page);
  await eventually(() => app.session.execute(`return location.href === "${page}" && document.readyState === "complete"`));
  // A status reply has been applied once the court has a renderer and a minister lies down.
  await eventually(() => app.session.execute('const c = document.getElementById("game-container"); return !!(c.dataset.renderer && c.dataset.lying);'), 60000);
  const question = "查看网络";
  await app.session.execute(
    'document.getElementById("message-input").value = arguments[0]; document.getElementById("imperial-submit").click();',
    [question],
  );
  const turn = await eventually(
    () =>
      app.session.execute(`
        const last = [...document.querySelectorAll("#stream-output-panel .turn")].at(-1);
        return last && !document.getElementById("message-input").disabled
          ? { reply: last.querySelector(".reply").textContent.trim(), failure: last.querySelector(".failure")?.textContent ?? null }
          : null;`),
    60000,
  );
  assert.equal(turn.failure, null, "the edict was answered");
  assert.notEqual(turn.reply, "");
  const saved = await eventually(async () => {
    const response = await fetch("http://127.0.0.1:19000/api/persistence", { headers: { Origin: "kestro://localhost" } });
    const lists = await response.json();
    return lists.chat_history?.some((c) => c.question === question) && lists.governance_dynamics?.length > 0 ? lists : null;
  });
  assert.ok(saved, "both lists were saved");
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("proxy variables without no_proxy: everything remote goes through the proxy, nothing local does", async () => {
  const proxy = await startFakeProxy({ hosts: { [MAKER]: "127.0.0.1" } });
  try {
    await withHome(
      (standins) => ({ ...onMaker(standins), http_proxy: proxy.url, https_proxy: proxy.url, HTTP_PROXY: proxy.url }),
      async ({ app, world, standins }) => {
        const seen = proxy.requests();
        assert.ok(seen.some((r) => r.host === MAKER && r.port === portOf(standins.info.download_base)), "the download went through it");
        assert.ok(
          seen.some((r) => r.host === MAKER && r.port === portOf(standins.info.cloud_base) && r.path.includes("/userApi/v1/userInfo")),
          "the pages' cloud calls went through it",
        );
        noLoopback(proxy, app);
      },
    );
  } finally {
    await proxy.stop();
  }
});

check("a proxy that is set but not running: a saved login still reaches home", async () => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  await withHome(
    () => ({ http_proxy: dead, https_proxy: dead, all_proxy: dead }),
    async () => {
      const calls = (await zoduz("/requests")).filter((r) => r.path.startsWith("/api/"));
      assert.ok(calls.length > 0, "the pages' calls reached the agent service");
    },
  );
});

check("all_proxy alone with a SOCKS proxy serves the download and the pages' cloud calls", async () => {
  const proxy = await startFakeProxy({ hosts: { [MAKER]: "127.0.0.1" } });
  try {
    await withHome(
      (standins) => ({ ...onMaker(standins), all_proxy: `socks5h://127.0.0.1:${proxy.port}` }),
      async ({ app, world, standins }) => {
        const socks = proxy.requests().filter((r) => r.kind === "socks" && r.host === MAKER);
        assert.ok(socks.some((r) => r.port === portOf(standins.info.download_base)), "the download");
        assert.ok(socks.some((r) => r.port === portOf(standins.info.cloud_base)), "the pages' cloud calls");
        noLoopback(proxy, app);
      },
    );
  } finally {
    await proxy.stop();
  }
});

check("a proxy that asks for a password gets it from the proxy's URL, and the password lands nowhere", async () => {
  const proxy = await startFakeProxy({ hosts: { [MAKER]: "127.0.0.1" }, auth: { user: "kestro-user", password: PROXY_PASSWORD } });
  try {
    const address = `http://kestro-user:${PROXY_PASSWORD}@127.0.0.1:${proxy.port}`;
    await withHome(
      (standins) => ({ ...onMaker(standins), http_proxy: address, https_proxy: address }),
      async ({ app, world, standins }) => {
        const cloud = proxy.requests().filter((r) => r.host === MAKER && r.port === portOf(standins.info.cloud_base));
        assert.ok(cloud.some((r) => r.authorized && r.path.includes("/userApi/v1/userInfo")), "the profile check went through with the password");
        noLoopback(proxy, app);
        assert.deepEqual(filesHolding(world.root, PROXY_PASSWORD), [], "no file holds the password");
      },
    );
  } finally {
    await proxy.stop();
  }
});

check("GNOME's system proxy serves the service download; loopback stays direct with its exceptions emptied, the office view's calls too", async () => {
  const proxy = await startFakeProxy({ hosts: { [MAKER]: "127.0.0.1" } });
  try {
    await withHome(
      (standins, dirs) => {
        const settings = path.join(dirs.config, "glib-2.0", "settings");
        fs.mkdirSync(settings, { recursive: true });
        fs.writeFileSync(
          path.join(settings, "keyfile"),
          `[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=${proxy.port}\n`,
        );
        return { ...onMaker(standins), XDG_CURRENT_DESKTOP: "GNOME", GSETTINGS_BACKEND: "keyfile" };
      },
      async ({ app, world, standins }) => {
        const download = portOf(standins.info.download_base);
        assert.ok(
          proxy.requests().some((r) => r.host === MAKER && r.port === download && r.path.endsWith(".zip")),
          "the service archive came through the desktop's proxy",
        );
        await useOffice(app);
        // The push service is remote in real life; only its stand-in is here.
        const push = portOf(standins.info.push_url);
        assert.deepEqual(
          localRecords(proxy, app, (r) => r.port === push && (r.kind === "connect" || r.path.startsWith("/push"))),
          [],
          "nothing of this machine's reached the proxy",
        );
      },
    );
  } finally {
    await proxy.stop();
  }
});

check("a Wi-Fi login page in front of the maker is no safety skill", async () => {
  const proxy = await startFakeProxy({
    hosts: { [MAKER]: "127.0.0.1" },
    portal: (host, p) => host === MAKER && p.endsWith("/safety-executor/SKILL.md"),
  });
  try {
    await withHome(
      (standins) => ({ ...onMaker(standins), http_proxy: proxy.url, https_proxy: proxy.url }),
      async ({ app, world, standins }) => {
        // The start-up's own rewrite of the skill meets the login page first.
        await eventually(() => proxy.requests().some((r) => r.portal), 60000);
        const error = await app.run(
          'try { await window.__KESTRO__.core.invoke("update_safety_executor_skill", {securityItems: []}); return "taken"; } catch (e) { return String(e); }',
        );
        assert.match(error, /^获取样板文件失败: the answer is a web page/);
        const written = (await zoduz("/requests")).filter(
          (r) => r.method === "POST" && r.path === "/api/skills" && JSON.parse(r.body).name === "safety-executor",
        );
        assert.deepEqual(written.map((r) => JSON.parse(r.body).content.slice(0, 40)), []);
        const skill = (await zoduz("/state")).skills.find((s) => s.name === "safety-executor");
        assert.ok(!skill || !String(skill.content).includes("Sign in"), "the agent's safety skill is not the page");
      },
    );
  } finally {
    await proxy.stop();
  }
});

check("a Wi-Fi login page in place of the service archive: the failure card, and nothing of it kept", async () => {
  const portal = await serve((req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end(req.method === "HEAD" ? undefined : PORTAL_PAGE));
  try {
    await withFreshStart(portal.url, async ({ app, world }) => {
      await app.waitForElement('#start-view[data-state="failed"]', 120000);
      assert.equal(await app.run('return document.getElementById("start-retry").textContent'), "重新尝试");
      assert.deepEqual(filesHolding(world.dirs.data, "Sign in to use the Internet"), [], "no file holds the page");
    });
  } finally {
    await portal.stop();
  }
});

check("a download that trickles ends in the failure card", async () => {
  const size = 8 * 1024 * 1024;
  const trickle = await serve((req, res) => {
    res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": String(size) });
    if (req.method === "HEAD") return res.end();
    // Two bytes a second: the archive would take a month and a half.
    const timer = setInterval(() => res.write("PK"), 1000);
    res.on("close", () => clearInterval(timer));
  });
  try {
    await withFreshStart(trickle.url, async ({ app }) => {
      await app.waitForElement('#start-view[data-state="failed"]', 180000);
      assert.equal(await app.run('return document.getElementById("start-retry").textContent'), "重新尝试");
    });
  } finally {
    await trickle.stop();
  }
});

let passed = 0;
let failed = 0;
for (const c of checks) {
  try {
    await c.fn();
    passed++;
    console.log(`ok - ${c.name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${c.name}\n    ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n    ")}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
