// A part of an agent's answer turned into the tree the page draws: parsed as
// Markdown with the GitHub extensions, raw HTML left out, sanitised, its
// addresses held to the answer rules, its named code blocks coloured. This
// runs in the answer worker only; the page takes the tree as it comes back.
// A tree far larger than its text (rows padded to a table's width, a
// thousand tiny blocks) costs the page more to draw than the text is worth
// reading as Markdown, so past a size it is plain text instead.
import type { Element, Nodes, Root } from "hast";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";

import { safeUrl } from "./answerUrls";
import { highlightCode } from "./codeHighlight";

export interface AnswerJob {
  /** The part's Markdown. */
  text: string;
  /** Link-reference and footnote definitions elsewhere in the answer, which the part may use. */
  definitions: string;
  /** Whether its code blocks are coloured. */
  highlight: boolean;
}

/** The tree to draw, or why the part is plain text. */
export type AnswerPart = { tree: Root } | { plain: string };

/** A tree may hold this many nodes at most... */
export const TREE_LIMIT = 20_000;
/** ...and this many for each character of its text. */
export const TREE_PER_CHAR = 2;
/** Room for the few nodes any text makes (its footnote section, a coloured line). */
const TREE_SLACK = 200;

// The sanitiser keeps data addresses on pictures too; which of them show is
// decided by the page.
const schema = {
  ...defaultSchema,
  protocols: { ...defaultSchema.protocols, src: [...(defaultSchema.protocols?.src ?? []), "data"] },
};

const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype).use(rehypeSanitize, schema);

// Definitions go first, closed off by an empty comment (dropped with the
// raw HTML) so that nothing of the part, an indented first line say, joins
// the last of them.
const DEFINITIONS_END = "\n\n<!---->\n\n";

export function treeLimit(text: string): number {
  return Math.min(TREE_LIMIT, TREE_PER_CHAR * text.length + TREE_SLACK);
}

export function renderAnswerPart(job: AnswerJob): AnswerPart {
  const source = job.definitions ? job.definitions + DEFINITIONS_END + job.text : job.text;
  const limit = treeLimit(job.text);
  const tree = processor.runSync(processor.parse(source)) as Root;
  // Counted before colouring too: colouring a tree already past the limit is wasted.
  if (!settle(tree, limit, false)) return { plain: "too large" };
  if (job.highlight) {
    highlightCode(tree);
    if (!settle(tree, limit, true)) return { plain: "too large" };
  }
  return { tree };
}

/**
 * Walks the tree: false once it holds more than `limit` nodes. On the way
 * it drops the source positions (the page has no use for them, and they
 * would triple what crosses to it) and holds addresses to the answer rules.
 */
function settle(tree: Root, limit: number, again: boolean): boolean {
  let count = 0;
  const stack: Nodes[] = [tree];
  while (stack.length > 0) {
    const node = stack.pop()!;
    if (++count > limit) return false;
    delete node.position;
    if (node.type === "element" && !again) keepAddresses(node);
    if ("children" in node) for (const child of node.children) stack.push(child);
  }
  return true;
}

function keepAddresses(node: Element): void {
  for (const key of ["href", "src"] as const) {
    const value = node.properties[key];
    if (value === undefined || value === null) continue;
    const kept = safeUrl(String(value), key);
    if (kept) node.properties[key] = kept;
    else delete node.properties[key];
  }
}
