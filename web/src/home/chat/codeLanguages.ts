// The grammars of the code highlighter, fetched the first time a code block
// names one, so that the window's first paint carries none of them. A block
// without a language, or with one we do not know, stays plain text: guessing
// the language means trying every grammar on the whole block.
import type { LanguageFn } from "highlight.js";
import { createLowlight } from "lowlight";

type Loader = () => Promise<{ default: LanguageFn }>;

const loaders: Record<string, Loader> = {
  arduino: () => import("highlight.js/lib/languages/arduino"),
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  go: () => import("highlight.js/lib/languages/go"),
  graphql: () => import("highlight.js/lib/languages/graphql"),
  ini: () => import("highlight.js/lib/languages/ini"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  less: () => import("highlight.js/lib/languages/less"),
  lua: () => import("highlight.js/lib/languages/lua"),
  makefile: () => import("highlight.js/lib/languages/makefile"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  objectivec: () => import("highlight.js/lib/languages/objectivec"),
  perl: () => import("highlight.js/lib/languages/perl"),
  php: () => import("highlight.js/lib/languages/php"),
  "php-template": () => import("highlight.js/lib/languages/php-template"),
  python: () => import("highlight.js/lib/languages/python"),
  "python-repl": () => import("highlight.js/lib/languages/python-repl"),
  r: () => import("highlight.js/lib/languages/r"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  rust: () => import("highlight.js/lib/languages/rust"),
  scss: () => import("highlight.js/lib/languages/scss"),
  shell: () => import("highlight.js/lib/languages/shell"),
  sql: () => import("highlight.js/lib/languages/sql"),
  swift: () => import("highlight.js/lib/languages/swift"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  vbnet: () => import("highlight.js/lib/languages/vbnet"),
  wasm: () => import("highlight.js/lib/languages/wasm"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};

// The grammars' own aliases, known before a grammar is loaded.
const aliases: Record<string, string> = {
  ino: "arduino",
  sh: "bash",
  zsh: "bash",
  h: "c",
  cc: "cpp",
  "c++": "cpp",
  "h++": "cpp",
  hpp: "cpp",
  hh: "cpp",
  hxx: "cpp",
  cxx: "cpp",
  cs: "csharp",
  "c#": "csharp",
  patch: "diff",
  golang: "go",
  gql: "graphql",
  toml: "ini",
  jsp: "java",
  js: "javascript",
  jsx: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsonc: "json",
  json5: "json",
  kt: "kotlin",
  kts: "kotlin",
  mk: "makefile",
  make: "makefile",
  md: "markdown",
  objc: "objectivec",
  mm: "objectivec",
  pl: "perl",
  pm: "perl",
  py: "python",
  pycon: "python-repl",
  rb: "ruby",
  rs: "rust",
  console: "shell",
  shellsession: "shell",
  ts: "typescript",
  tsx: "typescript",
  mts: "typescript",
  cts: "typescript",
  vb: "vbnet",
  html: "xml",
  xhtml: "xml",
  svg: "xml",
  plist: "xml",
  yml: "yaml",
};

export const lowlight = createLowlight();
const pending = new Map<string, Promise<void>>();
const listeners = new Set<() => void>();
let loadedCount = 0;

/** The grammar a code block's label names, or undefined when we have none for it. */
export function grammarOf(label: string): string | undefined {
  const name = label.trim().toLowerCase();
  if (Object.hasOwn(loaders, name)) return name;
  return Object.hasOwn(aliases, name) ? aliases[name] : undefined;
}

export function isGrammarLoaded(name: string): boolean {
  return lowlight.registered(name);
}

/** Loads a grammar once; listeners hear of each one that arrives. */
export function loadGrammar(name: string): Promise<void> {
  if (!Object.hasOwn(loaders, name) || lowlight.registered(name)) return Promise.resolve();
  let load = pending.get(name);
  if (!load) {
    load = loaders[name]()
      .then((m) => {
        lowlight.register({ [name]: m.default });
        loadedCount++;
        for (const l of listeners) l();
      })
      .catch((e: unknown) => {
        // The block stays plain; a later block may try again.
        pending.delete(name);
        console.error("加载代码高亮失败:", name, e);
      });
    pending.set(name, load);
  }
  return load;
}

/** For useSyncExternalStore: changes each time a grammar arrives. */
export function subscribeGrammars(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const grammarsLoaded = () => loadedCount;
