// The office view: a plain page over the court scene. It follows the
// agent's status, chats with the agent through the office server and keeps
// its two lists there.
import { isAllowedLink } from "../services/answerLinks";
import { EdictChat } from "./chat";
import { DynamicsList } from "./dynamics";
import { loadEngine } from "./engine";
import { StoredHistory } from "./history";
import { createReplySanitiser, showRemoteImage, type Sanitiser } from "./markdown";
import { createReplyDrawer, replyJobs } from "./replies";
import { OfficeRelay } from "./relay";
import { activityFor, normaliseState, sceneFor, stageScale, statusKey, type StatusReply } from "./rules";
import { OfficeScene } from "./scene";
import { OfficeServer } from "./server";
import { ServerGate, UNAVAILABLE_TITLE } from "./serverGate";

const started = performance.now();
const ENGINE_SCRIPT = "/office/vendor/phaser-3.80.1.min.js?v=1";

// ---- preferences kept in local storage ----
const LANGS = ["zh", "en", "ja"];
const storage = (() => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
})();
// The texts this page shows read the same in every language, and nothing
// visible depends on the speed mode: both are only kept for the setters.
export const preferences = {
  uiLang: storage?.getItem("uiLang") ?? "en",
  speedMode: storage?.getItem("speedMode") === "fast" ? "fast" : "quality",
};
try {
  storage?.removeItem("assetPositionOverrides");
} catch {
  // A storage that refuses is no reason to stop the page.
}

function setUILanguage(lang: string): void {
  if (!LANGS.includes(lang)) return;
  preferences.uiLang = lang;
  storage?.setItem("uiLang", lang);
}

function setSpeedMode(mode: string): void {
  preferences.speedMode = mode === "quality" ? "quality" : "fast";
  storage?.setItem("speedMode", preferences.speedMode);
}

// ---- commands: the shell's own interface, or the home window's relay ----
interface ShellGlobal {
  core: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
}
const shell = (window as unknown as { __KESTRO__?: ShellGlobal }).__KESTRO__;
let relay: OfficeRelay | null = null;
if (!shell) {
  relay = new OfficeRelay({
    parent: window.parent === window ? null : window.parent,
    origin: window.location.origin,
    post: (message, targetOrigin) => window.parent.postMessage(message, targetOrigin),
  });
  const r = relay;
  window.addEventListener("message", (event) => r.onMessage(event));
}
const invoke = (cmd: string, args: Record<string, unknown>) =>
  shell ? shell.core.invoke(cmd, args) : relay!.invoke(cmd, args);

// ---- the page's parts ----
const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const overlay = byId<HTMLDivElement>("loading-overlay");
const loadingText = byId<HTMLDivElement>("loading-text");
const loadingBar = byId<HTMLDivElement>("loading-progress-bar");
const stage = byId<HTMLDivElement>("main-stage");
const container = byId<HTMLDivElement>("game-container");
const panel = byId<HTMLDivElement>("stream-output-panel");
const input = byId<HTMLTextAreaElement>("message-input");
const button = byId<HTMLButtonElement>("imperial-submit");

// Nothing goes to the office port unless the application's own server holds
// it; otherwise the page says why and stays quiet.
const gate = new ServerGate({
  ask: () => invoke("get_office_server_state", {}),
  onClosed: showUnavailable,
});
const server = new OfficeServer(undefined, undefined, gate);
const history = new StoredHistory(server, (stored) => {
  dynamics.adopt(stored.governance_dynamics);
  chat.adopt(stored.chat_history);
});
const canSave = () => history.loaded;
const dynamics = new DynamicsList(byId("governance-dynamics-list"), server, canSave);

// Markdown is rendered in a worker; its HTML is sanitised here by the vendor
// script. Without it, or without a worker, a reply is still shown, as text.
const purify = (window as unknown as { DOMPurify?: Sanitiser }).DOMPurify;
const jobs = replyJobs();
const render = createReplyDrawer(jobs, purify ? createReplySanitiser(purify) : null);
const chat = new EdictChat({ input, button, panel, dynamics, server, render, canSave });

// ---- status ----
let current = "idle";
let lastKey: string | null = null;
let chosen: string | null = null;
let scene: OfficeScene | null = null;

function applyStatus(reply: StatusReply): void {
  const key = statusKey(reply);
  if (lastKey !== null && key !== lastKey) {
    const { who, what } = activityFor(reply);
    dynamics.add(who, what);
  }
  lastKey = key;
  current = normaliseState(reply.state);
  const view = sceneFor(current, chosen, Math.random);
  chosen = view.lying;
  scene?.apply(view);
  container.dataset.working = view.working ?? "";
  container.dataset.lying = view.lying ?? "";
  container.dataset.error = view.error ? "1" : "";
}

function poll(): void {
  server.fetchStatus().then(
    (reply) => {
      if (reply !== null && typeof reply === "object") applyStatus(reply as StatusReply);
      // The office server answers again: a load of the lists that failed is tried anew.
      void history.load();
    },
    // A failed poll changes nothing; the next one follows on schedule.
    () => undefined,
  );
}

async function setState(state: string, detail: string): Promise<void> {
  try {
    await invoke("set_office_status", { state: String(state), detail: String(detail) });
    poll();
  } catch (e) {
    console.error("setState failed", e);
  }
}

// ---- an office port that is not ours ----
function showUnavailable(reason: string): void {
  const notice = document.createElement("div");
  notice.id = "office-unavailable";
  notice.setAttribute("role", "alert");
  const title = document.createElement("strong");
  title.textContent = UNAVAILABLE_TITLE;
  const why = document.createElement("span");
  why.textContent = reason;
  notice.append(title, why);
  document.body.append(notice);
  container.dataset.server = "unavailable";
  input.disabled = true;
  button.disabled = true;
  input.placeholder = UNAVAILABLE_TITLE;
}

// ---- loading cover ----
let overlayGone = false;
function fadeOverlay(): void {
  if (overlayGone) return;
  overlayGone = true;
  overlay.classList.add("fading");
  setTimeout(() => overlay.classList.add("gone"), 360);
}
setTimeout(fadeOverlay, Math.max(0, 8000 - (performance.now() - started)));

function showProgress(fraction: number): void {
  const percent = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  loadingText.textContent = `正在进入roza… ${percent}%`;
  loadingBar.style.width = `${percent}%`;
}

// ---- stage fit ----
function fitStage(): void {
  const scale = stageScale(window.innerWidth, window.innerHeight, stage.offsetWidth, stage.offsetHeight);
  stage.style.transform = `scale(${scale})`;
  stage.style.marginBottom = `${-stage.offsetHeight * (1 - scale)}px`;
}
let resizeTimer: ReturnType<typeof setTimeout> | null = null;
window.addEventListener("resize", () => {
  if (resizeTimer !== null) clearTimeout(resizeTimer);
  resizeTimer = setTimeout(fitStage, 100);
});

// ---- controls ----
function sendMessage(): void {
  void chat.send();
}
button.addEventListener("click", sendMessage);
input.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sendMessage();
  }
});
input.addEventListener("focus", () => chat.showPanel());
// A click elsewhere puts the panel away; the panel's own controls (the box
// and the send button, which shows it) leave it.
document.addEventListener("click", (event) => {
  const target = event.target as Node | null;
  if (target && (panel.contains(target) || input.contains(target) || button.contains(target))) return;
  chat.hidePanel();
});
// A web image of a reply loads only when the user asks for it.
const remoteImage = (event: Event) => (event.target as Element | null)?.closest?.(".remote-image") ?? null;
panel.addEventListener("keydown", (event) => {
  const placeholder = remoteImage(event);
  if (placeholder && (event.key === "Enter" || event.key === " ")) {
    event.preventDefault();
    showRemoteImage(placeholder);
  }
});
// Links of a reply never navigate the frame: allowed ones go to the system's
// opener, the others do nothing.
panel.addEventListener("click", (event) => {
  const placeholder = remoteImage(event);
  if (placeholder) {
    event.preventDefault();
    showRemoteImage(placeholder);
    return;
  }
  const link = (event.target as Element | null)?.closest?.("a");
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute("href");
  if (!href || !isAllowedLink(href)) return;
  if (shell) shell.core.invoke("plugin:opener|open_url", { url: href }).catch((e) => console.error(e));
  else window.open(href, "_blank", "noopener,noreferrer");
});

Object.assign(window, { sendMessage, setState, setUILanguage, setSpeedMode });

// ---- end ----
// The document goes (the route left, the frame reloaded): the game and the
// reply worker end now, so that what they hold outside the script heap is
// given back with the document rather than at some later collection.
let gone = false;
window.addEventListener("pagehide", () => {
  gone = true;
  gate.dispose();
  scene?.end();
  jobs.dispose();
  if (resizeTimer !== null) clearTimeout(resizeTimer);
});
// A page kept for going back has no game any more: it starts anew.
window.addEventListener("pageshow", (event) => {
  if (event.persisted) window.location.reload();
});

// ---- start ----
dynamics.render();
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => void history.load());
else void history.load();

byId("governance-dynamics-panel").style.backgroundImage = 'url("/office/governance-dynamics-bg.webp")';
byId("imperial-panel").style.backgroundImage = 'url("/office/imperial-bg.webp")';
fitStage();

function startScene(): void {
  scene = new OfficeScene(container, {
    onProgress: showProgress,
    onLoaded: () => setTimeout(fadeOverlay, 80),
    onCreated: () => {
      const skeleton = document.getElementById("game-skeleton");
      if (skeleton) {
        skeleton.classList.add("fading");
        setTimeout(() => skeleton.remove(), 250);
      }
      container.dataset.renderer = scene?.renderer ?? "";
      void history.load();
      poll();
    },
    onPoll: poll,
  });
}

// The engine may come after the document went: no game is started then.
void loadEngine(ENGINE_SCRIPT).then((loaded) => {
  if (gone) return;
  if (loaded) startScene();
  else console.error("[Office] the game engine script did not load");
});
