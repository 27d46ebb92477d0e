// @vitest-environment jsdom
import { App as AntApp } from "antd";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";

import type { KestroGlobal } from "../../shell";
import { SettingsView } from "./SettingsView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the personal centre", () => {
  it("leaves no unhandled rejection when its listener cannot be removed as it closes", async () => {
    const rejections: unknown[] = [];
    const onRejection = (reason: unknown) => rejections.push(reason);
    process.on("unhandledRejection", onRejection);
    window.__KESTRO__ = {
      core: { invoke: async () => null },
      event: {
        // The window is going away: removing the listener fails.
        listen: async () => async () => Promise.reject("the window is gone"),
      },
      metadata: { currentWindow: { label: "home_panel" }, currentWebview: { label: "home_panel" } },
      settings: {},
    } as unknown as KestroGlobal;
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(AntApp, null, createElement(SettingsView))));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    await act(async () => root.unmount());
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    process.off("unhandledRejection", onRejection);
    expect(rejections).toEqual([]);
  });
});
