// Build step of the task dialog's emoji picker: the module
// "virtual:emoji-catalogue" is the Chinese emoji data set cut down to the
// picker's categories, so the page carries no data set and fetches nothing.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";

import { subsetEmoji, type EmojiGroupName, type EmojiRecord } from "./src/home/tasks/emojiSubset.ts";

const MODULE_ID = "virtual:emoji-catalogue";
const RESOLVED_ID = "\0" + MODULE_ID;

function readJson<T>(name: string): T {
  const require = createRequire(import.meta.url);
  return JSON.parse(readFileSync(require.resolve(name), "utf8")) as T;
}

export function emojiCatalogue(): Plugin {
  return {
    name: "kestro-emoji-catalogue",
    resolveId: (id) => (id === MODULE_ID ? RESOLVED_ID : undefined),
    load(id) {
      if (id !== RESOLVED_ID) return undefined;
      const records = readJson<EmojiRecord[]>("emojibase-data/zh/compact.json");
      const { groups } = readJson<{ groups: EmojiGroupName[] }>("emojibase-data/zh/messages.json");
      return `export default ${JSON.stringify(subsetEmoji(records, groups))};`;
    },
  };
}
