// Colours the code blocks of a rendered answer whose language is named.
// Runs in the answer worker after the sanitiser, on its tree.
import type { Element, ElementContent, Root } from "hast";

import { grammarOf, lowlight } from "./codeLanguages";

/** Code blocks longer than this stay plain: colouring costs more than it shows. */
export const HIGHLIGHT_LIMIT = 32 * 1024;

function languageOf(code: Element): string | undefined {
  const classes = code.properties?.className;
  if (!Array.isArray(classes)) return undefined;
  for (const c of classes) {
    const name = String(c);
    if (name.startsWith("language-")) return grammarOf(name.slice("language-".length));
  }
  return undefined;
}

function textOf(node: ElementContent): string {
  if (node.type === "text") return node.value;
  if (node.type === "element") return node.children.map(textOf).join("");
  return "";
}

export function highlightCode(tree: Root): void {
  const stack: (Root | Element)[] = [tree];
  while (stack.length > 0) {
    const node = stack.pop()!;
    for (const child of node.children) {
      if (child.type !== "element") continue;
      const code = child.tagName === "pre" ? child.children.find((c): c is Element => c.type === "element" && c.tagName === "code") : undefined;
      if (!code) {
        stack.push(child);
        continue;
      }
      const language = languageOf(code);
      if (!language) continue;
      const text = code.children.map(textOf).join("");
      if (text.length > HIGHLIGHT_LIMIT) continue;
      const classes = Array.isArray(code.properties.className) ? code.properties.className : [];
      code.properties.className = ["hljs", ...classes];
      code.children = lowlight.highlight(language, text).children as ElementContent[];
    }
  }
}
