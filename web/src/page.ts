// What every page shows until its real view is built: its name and whether
// the shell's API object is present.
import { app, hasShell } from "./shell";

export function showPage(name: string): HTMLElement {
  const root = document.getElementById("app") ?? document.body;
  root.replaceChildren();

  const heading = document.createElement("h1");
  heading.id = "page-name";
  heading.textContent = name;

  const shellState = document.createElement("p");
  shellState.id = "shell-state";
  shellState.textContent = hasShell() ? "shell: connected" : "shell: not available";

  root.append(heading, shellState);
  if (hasShell()) {
    // One round trip through the shell, so a broken bridge shows on the page.
    app
      .getVersion()
      .then((version) => (shellState.textContent = `shell: connected, version ${version}`))
      .catch((err: unknown) => (shellState.textContent = `shell: ${String(err)}`));
  }
  return root;
}
