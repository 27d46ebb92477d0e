// A small W3C WebDriver client over node's fetch, enough to drive the
// application through WebKitWebDriver: sessions, window handles, scripts,
// elements and screenshots.
import { spawn } from "node:child_process";
import net from "node:net";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it returns a truthy value; gives up after `limitMs`
// (a guard against hangs, not a speed requirement).
export async function eventually(check, limitMs = 30000, stepMs = 100) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`gave up waiting: ${last instanceof Error ? last.message : last}`);
    await sleep(stepMs);
  }
}

class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value && value.error ? value.error : status}: ${value && value.message ? value.message : ""}`);
    this.status = status;
    this.value = value;
  }
}

export class Driver {
  // With `target` ("127.0.0.1:port", an application's inspector server) the
  // driver drives that running application instead of starting one.
  static async start({ env = process.env, log, target } = {}) {
    const port = await freePort();
    const args = [`--port=${port}`, "--host=127.0.0.1", ...(target ? [`--target=${target}`] : [])];
    const child = spawn("WebKitWebDriver", args, {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    child.stdout.on("data", (d) => log && log(String(d)));
    child.stderr.on("data", (d) => log && log(String(d)));
    await eventually(async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended (${child.exitCode})`);
      const status = await driver.request("GET", "/status");
      return status && status.ready;
    }, 15000);
    return driver;
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { "content-type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    const json = text ? JSON.parse(text) : {};
    if (!response.ok) throw new WebDriverError(response.status, json.value);
    return json.value;
  }

  // Starts the application: `binary` with `args` as WebKitWebDriver launches it.
  async newSession(binary, args) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(this, value.sessionId, value.capabilities);
  }

  // A session on the application of the driver's target.
  async attachSession() {
    const value = await this.request("POST", "/session", { capabilities: { alwaysMatch: {} } });
    return new Session(this, value.sessionId, value.capabilities);
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill("SIGTERM");
      await new Promise((r) => this.child.once("exit", r));
    }
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }
  call(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }
  handles() {
    return this.call("GET", "/window/handles");
  }
  switchTo(handle) {
    return this.call("POST", "/window", { handle });
  }
  // Runs `script` (a function body) in the current window; its return value.
  execute(script, args = []) {
    return this.call("POST", "/execute/sync", { script, args });
  }
  // `script` calls arguments[arguments.length - 1] with its result.
  executeAsync(script, args = []) {
    return this.call("POST", "/execute/async", { script, args });
  }
  async find(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return Object.values(value)[0];
  }
  click(element) {
    return this.call("POST", `/element/${element}/click`, {});
  }
  type(element, text) {
    return this.call("POST", `/element/${element}/value`, { text });
  }
  clear(element) {
    return this.call("POST", `/element/${element}/clear`, {});
  }
  text(element) {
    return this.call("GET", `/element/${element}/text`);
  }
  navigate(url) {
    return this.call("POST", "/url", { url });
  }
  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }
  async end() {
    try {
      await this.call("DELETE", "");
    } catch {
      // The application may already be gone with its windows.
    }
  }

  // Switches to the window whose page runs under `label`; its handle.
  // A window can take long to appear: the sanitized application starts
  // slowly on a loaded machine, and the home window only opens after the
  // start-up window has done its work.
  async windowFor(label, limitMs = 120000) {
    return eventually(async () => {
      for (const handle of await this.handles()) {
        await this.switchTo(handle);
        const own = await this.execute(
          "return window.__KESTRO__ ? window.__KESTRO__.metadata.currentWindow.label : null",
        );
        if (own === label) return handle;
      }
      return null;
    }, limitMs);
  }
}
