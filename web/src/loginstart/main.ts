// The login window's page: the start-up progress, then the login or the
// hand-over to the home window.
import { createElement } from "react";
import { createRoot } from "react-dom/client";

import { hasShell } from "../shell";
import { installCloudInterceptors } from "../services/cloudClient";
import { openPageStore } from "../services/pageStore";
import { LoginStartApp } from "./LoginStartApp";

if (hasShell()) {
  installCloudInterceptors();
  void openPageStore().catch(() => undefined);
}
const root = document.getElementById("app") ?? document.body;
createRoot(root).render(createElement(LoginStartApp));
