// The chat view's options: the defaults, what the browser's local storage
// holds over them, and what this page always sets itself.
import { useEffect, useState } from "react";

export const OPTIONS_KEY = "agent-scope-runtime-webui-options";

export interface PromptOption {
  label: string;
  value: string;
  emoji?: string;
}

export interface ChatOptions {
  theme: { prefix: string; leftHeaderTitle: string };
  sender: { attachments: boolean; maxLength: number; disclaimer: string; placeholder: string };
  welcome: { greeting: string; description: string; avatar: string; prompts: PromptOption[] };
  api: { baseURL: string };
}

const prompts = (texts: string[]): PromptOption[] => texts.map((t) => ({ label: t, value: t }));

export const DEFAULT_OPTIONS: ChatOptions = {
  theme: { prefix: "zoduz", leftHeaderTitle: "Work with ZoDuz" },
  sender: { attachments: false, maxLength: 10_000, disclaimer: "Works for you, grows with you", placeholder: "" },
  welcome: {
    greeting: "需要我做些什么",
    description: "一个7x24小时全场景个人助理Agent，帮你搞定各种任务。",
    avatar: "/zoduz-symbol.svg",
    prompts: prompts(["阅读并回复最近的邮件", "查找最近使用过的一个 PDF 文件", "帮我安排周末两天的日程"]),
  },
  api: { baseURL: "" },
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function merge<T>(base: T, over: unknown): T {
  if (!isObj(base) || !isObj(over)) return base;
  const out: Obj = { ...base };
  for (const [k, v] of Object.entries(over)) {
    const b = (base as Obj)[k];
    if (isObj(b)) out[k] = merge(b, v);
    else if (v !== undefined && (b === undefined || typeof v === typeof b)) out[k] = v;
  }
  return out as T;
}

/** The stored options over the defaults, with the page's own settings on top. */
export function chatOptions(stored: string | null, cloudPrompts: PromptOption[] | null): ChatOptions {
  let over: unknown = undefined;
  try {
    over = stored ? JSON.parse(stored) : undefined;
  } catch {
    over = undefined;
  }
  const options = merge(DEFAULT_OPTIONS, over);
  return {
    ...options,
    sender: { ...options.sender, placeholder: "给我派点任务吧～", disclaimer: "" },
    welcome: { ...options.welcome, prompts: cloudPrompts ?? options.welcome.prompts },
  };
}

function readStored(): string | null {
  try {
    return window.localStorage.getItem(OPTIONS_KEY);
  } catch {
    return null;
  }
}

/** The stored options, followed when another view changes them. */
export function useStoredOptions(): string | null {
  const [stored, setStored] = useState(readStored);
  useEffect(() => {
    const changed = (e: StorageEvent) => {
      if (e.key === null || e.key === OPTIONS_KEY) setStored(readStored());
    };
    window.addEventListener("storage", changed);
    return () => window.removeEventListener("storage", changed);
  }, []);
  return stored;
}

/** Dark mode: the system's choice, or a "dark" class on the document. */
export function useDarkMode(): boolean {
  const query = () => window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
  const classDark = () => document.documentElement.classList.contains("dark");
  const [dark, setDark] = useState(() => query() || classDark());
  useEffect(() => {
    const media = window.matchMedia?.("(prefers-color-scheme: dark)");
    const update = () => setDark(query() || classDark());
    media?.addEventListener("change", update);
    const observer = new MutationObserver(update);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => {
      media?.removeEventListener("change", update);
      observer.disconnect();
    };
  }, []);
  return dark;
}
