// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import type { KestroGlobal } from "../shell";
import { exitApp, WindowButtons } from "./WindowChrome";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A shell whose window commands in `failing` reject as the shell does, with its error text. */
function installShell(failing: Set<string>, state = { maximized: false }) {
  const calls: string[] = [];
  const invoke = async (cmd: string) => {
    calls.push(cmd);
    if (failing.has(cmd)) throw `${cmd}: the window is gone`;
    if (cmd === "plugin:os|platform") return "linux";
    if (cmd === "plugin:window|is_maximized") return state.maximized;
    if (cmd === "plugin:window|maximize") state.maximized = true;
    if (cmd === "plugin:window|unmaximize") state.maximized = false;
    return null;
  };
  window.__KESTRO__ = {
    core: { invoke },
    metadata: { currentWindow: { label: "login_panel" }, currentWebview: { label: "login_panel" } },
    settings: {},
  } as unknown as KestroGlobal;
  return calls;
}

const rejections: unknown[] = [];
const onRejection = (reason: unknown) => rejections.push(reason);

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

async function mount(onClose: () => void) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(createElement(WindowButtons, { onClose })));
  await settle();
  return { host, root };
}

afterEach(() => {
  process.off("unhandledRejection", onRejection);
  rejections.length = 0;
  document.body.innerHTML = "";
});

describe("the window buttons", () => {
  const cases = [
    { name: "a failing minimize", failing: ["plugin:window|minimize"], press: "#window-minimize", sent: "plugin:window|minimize", maximized: "false" },
    { name: "a failing maximize", failing: ["plugin:window|maximize"], press: "#window-maximize", sent: "plugin:window|maximize", maximized: "false" },
    { name: "a failing state read", failing: ["plugin:window|is_maximized"], press: "#window-maximize", sent: "plugin:window|is_maximized", maximized: "false" },
    { name: "a failing exit", failing: ["exit_app"], press: "#window-close", sent: "exit_app", maximized: "false" },
    { name: "a working maximize", failing: [], press: "#window-maximize", sent: "plugin:window|maximize", maximized: "true" },
  ];
  for (const c of cases)
    it(`${c.name} leaves no unhandled rejection and shows the window's state`, async () => {
      process.on("unhandledRejection", onRejection);
      const calls = installShell(new Set(c.failing));
      const { host, root } = await mount(exitApp);
      await act(async () => (host.querySelector(c.press) as HTMLButtonElement).click());
      await settle();
      expect(rejections).toEqual([]);
      expect(calls).toContain(c.sent);
      expect(host.querySelector("#window-maximize")?.getAttribute("data-maximized")).toBe(c.maximized);
      await act(async () => root.unmount());
    });
});
