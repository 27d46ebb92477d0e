// The end-to-end layer for the pages: the application built from web/ (its
// embedded pages, no test pages) on a fresh profile, pointed at the
// stand-ins of the maker's services, driven by window label.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { Driver, eventually, sleep } from "./webdriver.mjs";
import { endProcessesOf, processesOf, readLog, testWorld } from "./world.mjs";

export { processesOf };

/** Ends the run with one failed line when the application or the stand-in program is not built. */
export function requireBuilt(build) {
  for (const file of [path.join(build, "src/kestro"), path.join(build, "tests/fakes/kestro_standins")]) {
    if (!fs.existsSync(file)) {
      console.log(`not ok - missing: ${file}`);
      console.log("0 passed, 1 failed");
      process.exit(1);
    }
  }
}

// Starts the stand-in program with its options (README of tests/fakes);
// resolves with the addresses of its first JSON line.
export async function startStandins(build, options = []) {
  const program = path.join(build, "tests/fakes/kestro_standins");
  const service = path.join(build, "tests/fakes/kestro.exe");
  const child = spawn(program, [service, ...options], { stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  const lines = readline.createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("{")) resolve(JSON.parse(line));
    });
    child.once("exit", (code) => reject(new Error(`the stand-ins ended (${code}): ${errors}`)));
  });
  const control = async (method, route, body) => {
    const r = await fetch(info.control + route, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`control ${route}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    info,
    control,
    /** The cloud requests the fake received, for one path under the cloud base when given. */
    cloudRequests: (p) => control("GET", `/requests${p ? `?path=${encodeURIComponent(p)}` : ""}`),
    script: (reply) => control("POST", "/script", reply),
    stop: async () => {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
    },
  };
}

// The pids of a process's children.
function childrenOf(pid) {
  const out = [];
  const tasks = `/proc/${pid}/task`;
  if (!fs.existsSync(tasks)) return out;
  for (const t of fs.readdirSync(tasks)) {
    const file = path.join(tasks, t, "children");
    if (fs.existsSync(file)) out.push(...fs.readFileSync(file, "utf8").trim().split(/\s+/).filter(Boolean).map(Number));
  }
  return out;
}

// Installed once per page load: every notice (Ant Design message) the page
// shows lands in window.__e2eNotices with its text, also one already gone. A
// keyed notice keeps its element and changes its text ("正在启用技能..." then
// "技能启用成功"): each text it shows counts.
const recordNotices = `if (!window.__e2eNotices) {
  window.__e2eNotices = [];
  const shown = new WeakMap();
  const scan = () => {
    for (const n of document.querySelectorAll(".ant-message-notice")) {
      const text = n.textContent;
      if (text && shown.get(n) !== text) { shown.set(n, text); window.__e2eNotices.push(text); }
    }
  };
  new MutationObserver(scan).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  scan();
}`;

const OUTPUT_KEPT = 16384;

/** For a failed check: what the application said when its session was lost (`error` says so), else "". */
export function lostSessionNote(app, error) {
  const text = String(error && error.message ? error.message : error);
  if (!app || !/invalid session id|unknown error/.test(text)) return "";
  return `\n    ${app.lostSessionReport().replace(/\n/g, "\n      ")}`;
}

export class PagesApp {
  constructor(world, verbose) {
    this.world = world;
    this.verbose = verbose;
  }

  // What the driver and the application it started wrote (their standard
  // output and error), the last part kept: when a session is lost, it tells
  // whether the application ended and why.
  record(text) {
    if (this.verbose) process.stderr.write(text);
    this.output = ((this.output ?? "") + text).slice(-OUTPUT_KEPT);
  }

  /** Whether the application still runs, and the last of what it and its driver wrote. */
  lostSessionReport() {
    return `application ${this.appPid() ? "still running" : "no longer running"}; the last of its and its driver's output:\n${this.output ?? "(none)"}`;
  }

  async start() {
    this.driver = await Driver.start({ log: (t) => this.record(t) });
    const { binary, args } = this.world.launch();
    this.session = await this.driver.newSession(binary, args);
    this.pids = childrenOf(this.driver.child.pid);
    this.earlierDrivers = [];
    return this;
  }

  /** The application's own process (the one that restarts in place), or undefined. */
  appPid() {
    return [...new Set([...(this.pids ?? []), ...processesOf(this.world)])].find((pid) => {
      // By its executable: a restart names the process after "/proc/self/exe".
      try {
        return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) === "kestro";
      } catch {
        return false;
      }
    });
  }

  /**
   * After the application restarted itself in place (one process, a new
   * instance), the session of the first one is gone: a driver of its own
   * attaches to the new instance's inspector server, whose address the
   * restart kept in the environment.
   */
  async reattach(limitMs = 120000) {
    const pid = this.appPid();
    if (!pid) throw new Error("the application is not running");
    const entry = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").find((e) => e.startsWith("WEBKIT_INSPECTOR_SERVER="));
    if (!entry) throw new Error("the application has no inspector server");
    // The first driver is the application's parent: it stays until stop().
    this.earlierDrivers.push(this.driver);
    this.driver = await Driver.start({ log: (t) => this.record(t), target: entry.split("=")[1] });
    this.session = await eventually(() => this.driver.attachSession(), limitMs, 500);
  }

  // Ends the session, the driver and the application processes it started.
  async stop() {
    // WebKitWebDriver can leave the end of a session unanswered (seen with the
    // hidden window current); the processes are ended below either way.
    if (this.session) await Promise.race([this.session.end(), sleep(10000)]);
    for (const driver of [this.driver, ...(this.earlierDrivers ?? [])]) if (driver) await driver.stop();
    await endProcessesOf(this.world, this.pids ?? []);
  }

  /** Whether a process of this world (the application, or what it started) still runs. */
  running() {
    return processesOf(this.world).length > 0;
  }

  /** Switches to the window of `label`; from then on its page records the notices it shows. */
  async window(label) {
    const handle = await this.session.windowFor(label);
    await this.session.execute(recordNotices);
    return handle;
  }

  /** Runs `body` (an async function body) in the current page; its value, or throws its error. */
  async run(body, args = []) {
    const answer = await this.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
         .then((value) => done({ ok: value === undefined ? null : value }),
               (e) => done({ error: e && e.message ? e.message : (typeof e === "string" ? e : JSON.stringify(e)) }));`,
      args,
    );
    if ("error" in answer) throw new Error(`page script failed: ${answer.error}`);
    return answer.ok;
  }

  /** Waits until the element of `css` in the current page has text matching `pattern`; the text. */
  waitForText(css, pattern, limitMs = 30000) {
    return eventually(async () => {
      const text = await this.session.execute(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
        [css],
      );
      return text !== null && pattern.test(text) ? text : null;
    }, limitMs);
  }

  /** Waits for an element of `css`, optionally with an attribute value. */
  waitForElement(css, limitMs = 30000) {
    return eventually(() => this.session.execute("return document.querySelector(arguments[0]) !== null", [css]), limitMs);
  }

  /** Replaces the value of the input of `css` with `text`, as a user types it. */
  async typeInto(css, text) {
    const element = await this.session.find(css);
    // Select all, delete, then the text: the page hears every key. The
    // select-all chord is a command of its own: WebKitWebDriver keeps a
    // modifier down past the NULL key until the command ends, so in one
    // command the Backspace and the text would go out as Ctrl+Backspace
    // and Ctrl+digits, which type nothing.
    await this.session.type(element, "\uE009a");
    await this.session.type(element, "\uE003" + text);
  }

  async click(css) {
    await this.session.click(await this.session.find(css));
  }

  /**
   * Waits until the current page has shown a notice whose text is `match`
   * (a text, or a pattern it matches) and takes it off the record, so a
   * second wait needs a second notice. A notice goes after a few seconds:
   * the page records each one as it appears, and a slow round trip cannot
   * miss it.
   */
  noticeShown(match, limitMs = 30000) {
    return eventually(async () => {
      const texts = await this.session.execute(`${recordNotices}; return window.__e2eNotices;`);
      const at = texts.findIndex((t) => (typeof match === "string" ? t === match : match.test(t)));
      if (at < 0) return null;
      await this.session.execute("window.__e2eNotices.splice(arguments[0], 1);", [at]);
      return texts[at];
    }, limitMs);
  }

  /** Drops the notices recorded so far in the current page. */
  forgetNotices() {
    return this.session.execute("if (window.__e2eNotices) window.__e2eNotices.length = 0;");
  }

  /** The texts of the notices shown now. */
  notices() {
    return this.session.execute(
      // The message text sits in the notice's title element (its content element in older markup).
      'return Array.from(document.querySelectorAll(".ant-message-notice-title, .ant-message-notice-content")).map((e) => e.textContent);',
    );
  }

  async screenshot(file) {
    try {
      // A window the compositor does not draw (minimised under Wayland) never gives its picture.
      const png = await Promise.race([this.session.screenshot(), sleep(10000).then(() => null)]);
      if (png) fs.writeFileSync(file, png);
    } catch {
      // No window to take a picture of.
    }
  }

  log() {
    return readLog(this.world);
  }
}

// `env`: more of the application's environment, as testWorld takes it.
export function pagesWorld(binary, standins, env = {}, { launcher = [] } = {}) {
  return testWorld(binary, {
    env: (dirs) => ({
      KESTRO_CLOUD_BASE: standins.info.cloud_base,
      KESTRO_DOWNLOAD_BASE: standins.info.download_base,
      ...(typeof env === "function" ? env(dirs) : env),
    }),
    launcher,
  });
}
