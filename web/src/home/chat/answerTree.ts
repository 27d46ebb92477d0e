// A part of an agent's answer turned into the tree the page draws: parsed as
// Markdown with the GitHub extensions, raw HTML shown as the text it is,
// sanitised, its addresses held to the answer rules, its named code blocks
// coloured. This runs in the answer worker only; the page takes the tree as
// it comes back. A tree far larger than its text (rows padded to a table's
// width, a thousand tiny blocks) costs the page more to draw than the text
// is worth reading as Markdown, so past a size it is plain text instead.
//
// An answer is parsed part by part, but it is one document: a reference in
// one part may use a definition in another, and its footnotes are numbered
// and listed once for the whole answer. So the worker also says which
// definitions a part holds (as the parser read them, never lines that only
// look like one), a part is handed the definitions of the others that it
// uses, and a part's tree leaves its footnotes to the page: each call names
// its note, and the part's own notes come back as trees of their own.
import type { Element, ElementContent, Nodes, Root } from "hast";
import type { Definition as LinkDefinition, FootnoteDefinition, Nodes as MdNodes, Parent as MdParent, Root as MdRoot } from "mdast";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype, { type Options as ToTreeOptions } from "remark-rehype";
import { unified } from "unified";

import { safeUrl } from "./answerUrls";
import { highlightCode } from "./codeHighlight";

/**
 * A definition as the parser found it. Its label is the parser's
 * identifier: white space collapsed, case folded, as references match it.
 */
export type Definition = { kind: "link"; label: string; url: string; title: string | null } | { kind: "note"; label: string };

export interface AnswerJob {
  /** The part's Markdown. */
  text: string;
  /** Definitions from elsewhere in the answer that the part uses, the first of each label. */
  definitions: Definition[];
  /** Whether its code blocks are coloured. */
  highlight: boolean;
}

/** Asks which definitions a finished part holds. */
export interface DefinitionsJob {
  definitionsOf: string;
}

export type WorkerJob = AnswerJob | DefinitionsJob;

/** One of the part's own footnotes: what its list item holds. */
export interface AnswerNote {
  label: string;
  tree: Root;
  /** The notes it calls in turn, in order. */
  calls: string[];
}

/**
 * The tree to draw, or why the part is plain text. A footnote call in the
 * tree is an `a` marked `dataFootnoteRef` whose text is its note's label:
 * the page writes the number, which depends on the whole answer.
 */
export type AnswerPart = { tree: Root; calls: string[]; notes: AnswerNote[]; nodes: number } | { plain: string };

/** A tree may hold this many nodes at most... */
export const TREE_LIMIT = 20_000;
/** ...and this many for each character of its text. */
export const TREE_PER_CHAR = 2;
/** Room for the few nodes any text makes (its footnotes, a coloured line). */
const TREE_SLACK = 200;

// The sanitiser keeps data addresses on pictures too; which of them show is
// decided by the page.
const schema = {
  ...defaultSchema,
  protocols: { ...defaultSchema.protocols, src: [...(defaultSchema.protocols?.src ?? []), "data"] },
};

type Handlers = NonNullable<ToTreeOptions["handlers"]>;
type Handler = NonNullable<Handlers["text"]>;

// The notes of a part, each drawn as a list item of its own.
interface NoteItem {
  type: "answerNote";
  children: FootnoteDefinition["children"];
}

const handlers: Handlers = {
  // The call's number is the page's to write; it is told the label.
  footnoteReference: (_state, node): Element => ({
    type: "element",
    tagName: "sup",
    properties: {},
    children: [{ type: "element", tagName: "a", properties: { dataFootnoteRef: true }, children: [{ type: "text", value: node.identifier }] }],
  }),
  ...({
    answerNote: (state: Parameters<Handler>[0], node: NoteItem): Element => ({
      type: "element",
      tagName: "li",
      properties: {},
      children: state.wrap(state.all(node as unknown as FootnoteDefinition), true),
    }),
  } as Handlers),
};

const parser = unified().use(remarkParse).use(remarkGfm);
const toTree = unified().use(remarkRehype, { handlers }).use(rehypeSanitize, schema);

/**
 * Definitions handed to a part go first, each stands for itself, and the
 * empty comment closes them off so that nothing of the part, an indented
 * first line say, joins the last of them. A handed link's address is put
 * on its definition after the parse, never written as Markdown.
 */
const DEFINITIONS_END = "\n\n<!---->\n\n";

function definitionsSource(definitions: Definition[]): string {
  if (definitions.length === 0) return "";
  const lines = definitions.map((d) => (d.kind === "note" ? `[^${d.label}]: .` : `[${d.label}]: #`));
  return lines.join("\n\n") + DEFINITIONS_END;
}

export function treeLimit(text: string): number {
  return Math.min(TREE_LIMIT, TREE_PER_CHAR * text.length + TREE_SLACK);
}

// A scheme is compared as the lower case it stands for: MAILTO: is mailto:.
const SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:/;
const lowerScheme = (url: string) => url.replace(SCHEME, (s) => s.toLowerCase());

// The nodes that hold blocks; the others hold text.
const FLOW = new Set(["root", "blockquote", "listItem", "footnoteDefinition"]);

/** The parse of a part's text, its definitions in document order. */
interface Parsed {
  root: MdRoot;
  links: LinkDefinition[];
  notes: FootnoteDefinition[];
}

/**
 * Parses `source`, leaving out what lies before `skip` (the handed
 * definitions) but for the link definitions there, which are given the
 * handed addresses. On the way raw HTML becomes text, every character of
 * it shown and nothing of it read, and the addresses' schemes lower case.
 */
function parse(source: string, skip: number, handed: Map<string, Definition>): Parsed {
  const root = parser.parse(source) as MdRoot;
  const links: LinkDefinition[] = [];
  const notes: FootnoteDefinition[] = [];
  if (skip > 0) {
    const kept: MdRoot["children"] = [];
    for (const node of root.children) {
      if ((node.position?.end.offset ?? 0) > skip) kept.push(node);
      else if (node.type === "definition") {
        const given = handed.get(`link:${node.identifier}`);
        if (given?.kind !== "link") continue;
        node.url = given.url;
        node.title = given.title;
        kept.push(node);
      }
    }
    root.children = kept;
  }
  const stack: MdParent[] = [root];
  while (stack.length > 0) {
    const parent = stack.pop()!;
    const flow = FLOW.has(parent.type);
    const children = parent.children as MdNodes[];
    for (let i = 0; i < children.length; i++) {
      const node = children[i];
      if (node.type === "html") {
        const text = { type: "text" as const, value: node.value };
        children[i] = flow ? { type: "paragraph", children: [text] } : text;
        continue;
      }
      if (node.type === "link" || node.type === "image" || node.type === "definition") node.url = lowerScheme(node.url);
      if (node.type === "definition") links.push(node);
      if (node.type === "footnoteDefinition") notes.push(node);
      if ("children" in node) stack.push(node);
    }
  }
  // The walk took parents last in, first out: put the definitions back in document order.
  const order = (a: MdNodes, b: MdNodes) => (a.position?.start.offset ?? 0) - (b.position?.start.offset ?? 0);
  links.sort(order);
  notes.sort(order);
  return { root, links, notes };
}

/** The definitions a part holds, in document order; a label may come more than once. */
export function findDefinitions(text: string): Definition[] {
  const { links, notes } = parse(text, 0, new Map());
  const found: (Definition & { at: number })[] = [
    ...links.map((d) => ({ kind: "link" as const, label: d.identifier, url: d.url, title: d.title ?? null, at: d.position?.start.offset ?? 0 })),
    ...notes.map((d) => ({ kind: "note" as const, label: d.identifier, at: d.position?.start.offset ?? 0 })),
  ];
  return found.sort((a, b) => a.at - b.at).map(({ at: _at, ...d }) => d as Definition);
}

/** The labels of the footnote calls under `node`, in document order. */
function callsIn(node: MdNodes): string[] {
  const calls: string[] = [];
  const stack: MdNodes[] = [node];
  while (stack.length > 0) {
    const n = stack.pop()!;
    if (n.type === "footnoteReference") calls.push(n.identifier);
    // A note's own definitions are no part of the text around them.
    if ("children" in n) for (let i = n.children.length - 1; i >= 0; i--) if (n.children[i].type !== "footnoteDefinition") stack.push(n.children[i]);
  }
  return calls;
}

export function renderAnswerPart(job: AnswerJob): AnswerPart {
  const prefix = definitionsSource(job.definitions);
  const handed = new Map(job.definitions.map((d) => [`${d.kind}:${d.label}`, d]));
  const limit = treeLimit(job.text);
  const { root, links, notes } = parse(prefix + job.text, prefix.length, handed);
  const tree = toTree.runSync(root) as Root;
  const items: NoteItem[] = notes.map((n) => ({ type: "answerNote", children: n.children }));
  // The notes' own references use the same definitions as the text.
  const noteRoot = { type: "root", children: [...links, ...items] } as unknown as MdRoot;
  const noteTrees = notes.length > 0 ? (toTree.runSync(noteRoot) as Root).children.filter((c): c is Element => c.type === "element") : [];
  const trees: Root[] = noteTrees.map((li) => ({ type: "root", children: li.children as Root["children"] }));
  // Counted before colouring too: colouring a tree already past the limit is wasted.
  let nodes = settle([tree, ...trees], limit, false);
  if (nodes < 0) return { plain: "too large" };
  if (job.highlight) {
    for (const t of [tree, ...trees]) highlightCode(t);
    nodes = settle([tree, ...trees], limit, true);
    if (nodes < 0) return { plain: "too large" };
  }
  return {
    tree,
    calls: callsIn(root),
    notes: notes.map((n, i) => ({ label: n.identifier, tree: trees[i] ?? { type: "root", children: [] }, calls: n.children.flatMap(callsIn) })),
    nodes,
  };
}

/** What the answer worker does with a job. */
export function answerWorkerJob(job: WorkerJob): AnswerPart | Definition[] {
  return "definitionsOf" in job ? findDefinitions(job.definitionsOf) : renderAnswerPart(job);
}

/**
 * Walks the trees: their node count, or -1 once they hold more than
 * `limit`. On the way it drops the source positions (the page has no use
 * for them, and they would triple what crosses to it) and holds addresses
 * to the answer rules.
 */
function settle(trees: Root[], limit: number, again: boolean): number {
  let count = 0;
  const stack: Nodes[] = [...trees];
  while (stack.length > 0) {
    const node = stack.pop()!;
    if (++count > limit) return -1;
    delete node.position;
    if (node.type === "element" && !again) keepAddresses(node);
    if ("children" in node) for (const child of node.children as (Nodes | ElementContent)[]) stack.push(child);
  }
  return count;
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
