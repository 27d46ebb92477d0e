// The home window's page: the platform marked on the root element, the cloud
// client set up, file drops switched off, then the frame.
import { createElement } from "react";
import { createRoot } from "react-dom/client";

import { hasShell, os } from "../shell";
import { installCloudInterceptors } from "../services/cloudClient";
import { openPageStore } from "../services/pageStore";
import { HomeApp } from "./App";

if (hasShell()) {
  void os.platform().then(
    (p) => document.documentElement.setAttribute("data-platform", p),
    () => undefined,
  );
  installCloudInterceptors();
  void openPageStore().catch(() => undefined);
}
// A file dropped on the window must do nothing (the web view would open it).
for (const type of ["dragover", "drop"] as const) document.addEventListener(type, (e) => e.preventDefault());

const root = document.getElementById("app") ?? document.body;
createRoot(root).render(createElement(HomeApp));
