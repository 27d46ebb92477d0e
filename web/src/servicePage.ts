// The start of the pages that stand on the shared services (background,
// login, home): the cloud client set up, the store opened. Until their real
// views are built they show their name, their window, whether the shell
// answers and the page events that reached them.
import { app, currentLabel, hasShell, listen } from "./shell";
import { installCloudInterceptors } from "./services/cloudClient";
import { openPageStore } from "./services/pageStore";

// The events the pages exchange between windows.
const PAGE_EVENTS = ["zoduz_connect_success", "dezavavi_connect_success", "ws_connect", "logout"];

export function startServicePage(name: string): HTMLElement {
  const root = document.getElementById("app") ?? document.body;
  root.replaceChildren();

  const heading = document.createElement("h1");
  heading.id = "page-name";
  heading.textContent = name;

  const shellState = document.createElement("p");
  shellState.id = "shell-state";
  shellState.textContent = hasShell() ? "shell: connected" : "shell: not available";

  const heard = document.createElement("ul");
  heard.id = "events";

  root.append(heading, shellState, heard);
  if (hasShell()) {
    installCloudInterceptors();
    void openPageStore().catch(() => undefined);
    root.dataset.window = currentLabel();
    // One round trip through the shell, so a broken bridge shows on the page.
    app
      .getVersion()
      .then((version) => (shellState.textContent = `shell: connected, version ${version}`))
      .catch((err: unknown) => (shellState.textContent = `shell: ${String(err)}`));
    const listening = PAGE_EVENTS.map((event) =>
      listen(event, (e) => {
        const item = document.createElement("li");
        item.textContent = `${e.event} ${JSON.stringify(e.payload ?? null)}`;
        heard.append(item);
      }),
    );
    Promise.all(listening).then(
      () => (heard.dataset.listening = "yes"),
      (err: unknown) => (heard.dataset.listening = `failed: ${String(err)}`),
    );
  }
  return root;
}
