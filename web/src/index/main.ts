// Background page of the hidden window `main`: never shown, it keeps the
// push bridge and answers the login window's hand-over events.
import { createElement, useEffect } from "react";
import { createRoot } from "react-dom/client";

import { startServicePage } from "../servicePage";
import { hasShell } from "../shell";
import { useSkills } from "../stores/useSkills";
import { startBackground } from "./background";

const root = startServicePage("index");

let initSkills: (() => Promise<void>) | null = null;
const pendingInit: (() => void)[] = [];

// The skill hook loads the agent's skills and installs the missing ones a
// second after; the bridge-ready step calls the same `initSkills`.
function Skills() {
  const skills = useSkills();
  useEffect(() => {
    initSkills = skills.initSkills;
    pendingInit.splice(0).forEach((run) => run());
  }, [skills.initSkills]);
  return null;
}

if (hasShell()) {
  const mount = document.createElement("div");
  root.append(mount);
  createRoot(mount).render(createElement(Skills));
  startBackground({
    initSkills: () =>
      initSkills ? initSkills() : new Promise<void>((resolve) => pendingInit.push(() => void initSkills!().then(resolve, resolve))),
  });
}
