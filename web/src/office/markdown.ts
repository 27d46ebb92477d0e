// The agent's reply as HTML: Markdown with single line breaks kept, raw HTML
// shown as text, links only to http, https and mailto addresses, inline
// images only from data addresses, and the result sanitised once more.
//
// A reply is outside text that a remote chat partner can steer, so it never
// reaches the network on its own: a web image becomes a placeholder with its
// address that loads only when the user clicks it. And it never breaks or
// freezes the page: the Markdown renderer runs in a worker (reply.worker.ts)
// under a deadline, as no list of limits can name every input it is slow
// on; the limits below still send the known bad ones straight to plain text,
// and HTML far larger than its text is not taken. The sanitiser needs a
// document, so it stays on the page, and only ever sees HTML of that size.
import type { Marked, Tokens } from "marked";

import { isAllowedLink, isInlineImage, isRemoteImage } from "../services/answerLinks";

type MarkedClass = new (...args: ConstructorParameters<typeof Marked>) => Marked;

/** The attribute a sanitiser asks about: cleared `keepAttr` drops it. */
export interface AttributeQuestion {
  attrName: string;
  attrValue: string;
  keepAttr: boolean;
}

export interface Sanitiser {
  sanitize(html: string, config: Record<string, unknown>): string;
  addHook(hook: "afterSanitizeAttributes", cb: (node: Element) => void): void;
  addHook(hook: "uponSanitizeAttribute", cb: (node: Element, data: AttributeQuestion) => void): void;
}

/** Longer replies are shown as plain text. */
export const MARKDOWN_MAX_CHARS = 100_000;
/** Quote and list levels of one line. */
export const MARKDOWN_MAX_DEPTH = 16;
/** Emphasis and link marks ("*", "_", "~", "[") in one paragraph, list item or row, outside code. */
export const MARKDOWN_MAX_RUN_MARKS = 256;
/** The same marks in the whole reply. */
export const MARKDOWN_MAX_MARKS = 2048;
/**
 * The HTML of a reply is at most this many times its text, and this long at
 * most. Ordinary Markdown gives a few times its text (every "<" of a code
 * block becomes "&#60;"); a table padded to its header's width, or a run of
 * tiny blocks, gives far more, and that many elements would freeze the page
 * that sanitises and lays them out.
 */
export const REPLY_HTML_PER_CHAR = 8;
export const REPLY_HTML_SLACK = 4096;
export const REPLY_HTML_MAX_CHARS = 800_000;

export function replyHtmlCap(markdownLength: number): number {
  return Math.min(REPLY_HTML_MAX_CHARS, markdownLength * REPLY_HTML_PER_CHAR + REPLY_HTML_SLACK);
}

/**
 * What the renderer made of a reply: the HTML of each of its top-level
 * blocks, in order (so that the page can put a large reply in by parts, and
 * keep the parts a new draft leaves as they were), or why it is shown as
 * plain text.
 */
export type ReplyHtml = { blocks: string[] } | { plain: string };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The quote markers, list markers and indentation a line starts with.
const LINE_PREFIX = /^(?:[ \t]|>|(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$))*/;
const FENCE = /^[ \t>]*(`{3,}|~{3,})/;
// A line that starts its own inline run: a list item, a heading or a table row.
const RUN_START = /^(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)|^#{1,6}(?=[ \t]|$)|^\|/;
const CODE_SPAN = /(`+)[^`]*?\1/g;
const MARKS = /[*_~[]/g;

/** Whether `markdown` is too large or too deep to be rendered as Markdown. */
export function exceedsMarkdownLimits(markdown: string): boolean {
  if (markdown.length > MARKDOWN_MAX_CHARS) return true;
  let fence: string | null = null;
  let total = 0;
  let run = 0;
  for (const line of markdown.split("\n")) {
    const fenceMark = FENCE.exec(line)?.[1];
    if (fence !== null) {
      if (fenceMark && fenceMark[0] === fence[0] && fenceMark.length >= fence.length) fence = null;
      continue;
    }
    if (fenceMark) {
      fence = fenceMark;
      run = 0;
      continue;
    }
    const prefix = LINE_PREFIX.exec(line)?.[0] ?? "";
    let depth = 0;
    let blanks = 0;
    for (const c of prefix) {
      if (c === " ") blanks += 1;
      else if (c === "\t") blanks += 4;
      else if (c === ">" || c === "-" || c === "*" || c === "+" || c === "." || c === ")") depth += 1;
    }
    if (depth + Math.floor(blanks / 4) > MARKDOWN_MAX_DEPTH) return true;
    const rest = line.slice(prefix.length);
    if (rest.trim() === "" || RUN_START.test(line.trimStart().replace(/^(?:>[ \t]*)+/, ""))) run = 0;
    const marks = rest.replace(CODE_SPAN, "").match(MARKS)?.length ?? 0;
    run += marks;
    total += marks;
    if (run > MARKDOWN_MAX_RUN_MARKS || total > MARKDOWN_MAX_MARKS) return true;
  }
  return false;
}

/** The placeholder of a web image: its description (as HTML text) and address, loaded on click. */
function remoteImagePlaceholder(src: string, alt: string): string {
  const label = alt.trim() === "" ? "🖼 点击显示图片" : `🖼 点击显示图片「${alt}」`;
  return (
    `<span class="remote-image" role="button" tabindex="0" data-src="${escapeHtml(src)}" data-alt="${alt}">` +
    `${label}<span class="address">${escapeHtml(src)}</span></span>`
  );
}

/**
 * Puts the image of a placeholder in its place: the user asked for it.
 * Returns whether the placeholder held a web address.
 */
export function showRemoteImage(placeholder: Element): boolean {
  const src = placeholder.getAttribute("data-src") ?? "";
  if (!isRemoteImage(src)) return false;
  const img = placeholder.ownerDocument.createElement("img");
  img.src = src.trim();
  img.alt = placeholder.getAttribute("data-alt") ?? "";
  img.referrerPolicy = "no-referrer";
  placeholder.replaceWith(img);
  return true;
}

/**
 * Text for the page as marked writes it: markup characters escaped, a
 * character reference the author wrote left for the page to read.
 */
function escapeText(text: string): string {
  return text.replace(/[<>"']|&(?!#\d{1,7};|#[Xx][a-fA-F0-9]{1,6};|\w+;)/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** What the inline tokens of a picture's description read as text: no marks, no markup. */
function plainText(tokens: readonly Tokens.Generic[]): string {
  let out = "";
  for (const token of tokens) {
    if (Array.isArray(token.tokens)) out += plainText(token.tokens);
    else if (token.type === "br") out += "\n";
    else if (typeof token.text === "string") out += token.text;
  }
  return out;
}

interface TokenizerThis {
  lexer: { state: { inLink: boolean }; inlineTokens(src: string): Tokens.Generic[] };
  rules: { inline: { tag: RegExp } };
}

/** Markdown to HTML, as the worker runs it; throws where the renderer fails. */
export function createMarkdownToHtml(MarkedImpl: MarkedClass): (markdown: string) => ReplyHtml {
  const marked = new MarkedImpl({ gfm: true, breaks: true, async: false });
  // Raw HTML is text here, so a tag never changes how what follows it is
  // read: marked's own tag rule would take the text after <code>, <pre>,
  // <kbd> or <script> as raw HTML to the end of the reply, and the text
  // after <a> as a link's. And a text token is escaped whatever the lexer
  // thought of it.
  const tokenizer = {
    tag(this: TokenizerThis, src: string) {
      const cap = this.rules.inline.tag.exec(src);
      if (!cap) return undefined;
      return { type: "html", raw: cap[0], text: cap[0], block: false, inLink: this.lexer.state.inLink, inRawBlock: false };
    },
    inlineText(this: TokenizerThis & { rules: { inline: { text: RegExp } } }, src: string) {
      const cap = this.rules.inline.text.exec(src);
      if (!cap) return undefined;
      return { type: "text", raw: cap[0], text: cap[0], escaped: false };
    },
    // A picture's description is read as Markdown, so that the page can
    // show its text without its marks.
    link(this: TokenizerThis, src: string) {
      return describePicture(this, Object.getPrototypeOf(this).link.call(this, src));
    },
    reflink(this: TokenizerThis, src: string, links: unknown) {
      return describePicture(this, Object.getPrototypeOf(this).reflink.call(this, src, links));
    },
  };
  marked.use({
    tokenizer: tokenizer as never,
    renderer: {
      html(token: Tokens.HTML | Tokens.Tag) {
        if (!token.block) return escapeHtml(token.text);
        // An HTML block keeps its lines, as a paragraph of the reply does.
        return `<p>${escapeHtml(token.text.replace(/\n+$/, "")).replace(/\n/g, "<br>")}</p>\n`;
      },
      link(this: { parser: { parseInline(tokens: Tokens.Generic[]): string } }, token: Tokens.Link) {
        const inner = this.parser.parseInline(token.tokens);
        if (!isAllowedLink(token.href)) return inner;
        const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
        return `<a href="${escapeHtml(token.href.trim())}"${title} rel="noopener noreferrer">${inner}</a>`;
      },
      image(token: Tokens.Image & { tokens?: Tokens.Generic[] }) {
        const description = escapeText(token.tokens ? plainText(token.tokens) : token.text);
        if (isRemoteImage(token.href)) return remoteImagePlaceholder(token.href.trim(), description);
        if (!isInlineImage(token.href)) return description;
        const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
        return `<img src="${escapeHtml(token.href.trim())}" alt="${description}"${title}>`;
      },
    },
  });
  return (markdown) => {
    if (exceedsMarkdownLimits(markdown)) return { plain: "past the nesting, size or mark limits" };
    const cap = replyHtmlCap(markdown.length);
    const blocks: string[] = [];
    let length = 0;
    // The definitions of links are taken by the lexer, so each block is written on its own.
    for (const token of marked.lexer(markdown)) {
      const html = marked.parser([token]);
      if (html === "") continue;
      length += html.length;
      if (length > cap) return { plain: `its HTML of ${length} characters or more is over ${cap}` };
      blocks.push(html);
    }
    return { blocks };
  };
}

function describePicture(tokenizer: TokenizerThis, token: Tokens.Generic | undefined) {
  if (token?.type === "image") token.tokens = tokenizer.lexer.inlineTokens(token.text);
  return token;
}

// What the renderer writes, element by element: each attribute with the
// values it takes. An address is only kept where its rule holds (the links
// and pictures the renderer checked), and nothing else is kept at all.
type ValueRule = (value: string) => boolean;
const anyValue: ValueRule = () => true;
const oneOf = (...values: string[]): ValueRule => (value) => values.includes(value);
const alignment = oneOf("left", "center", "right");
const REPLY_MARKUP: Record<string, Record<string, ValueRule>> = {
  p: {}, br: {}, hr: {}, strong: {}, em: {}, del: {}, blockquote: {}, pre: {},
  h1: {}, h2: {}, h3: {}, h4: {}, h5: {}, h6: {},
  ul: {}, li: {}, table: {}, thead: {}, tbody: {}, tr: {},
  ol: { start: (value) => /^-?\d{1,9}$/.test(value) },
  th: { align: alignment },
  td: { align: alignment },
  code: { class: (value) => /^language-\S*$/.test(value) },
  // The boxes of a task list, which only show whether the task is done.
  input: { type: oneOf("checkbox"), checked: oneOf(""), disabled: oneOf("") },
  a: { href: isAllowedLink, title: anyValue, rel: oneOf("noopener noreferrer") },
  img: { src: isInlineImage, alt: anyValue, title: anyValue },
  // A web picture's placeholder: loads its address when the user asks.
  span: { class: oneOf("remote-image", "address"), role: oneOf("button"), tabindex: oneOf("0"), "data-src": isRemoteImage, "data-alt": anyValue },
};
const ADDRESS_ATTRIBUTES = new Set(["href", "src", "data-src"]);

/** The page's sanitiser, set up for replies: the last word on what their HTML may hold. */
export function createReplySanitiser(purify: Sanitiser): (html: string) => string {
  purify.addHook("uponSanitizeAttribute", (node, data) => {
    const rule = REPLY_MARKUP[node.tagName.toLowerCase()]?.[data.attrName];
    if (!rule || !rule(data.attrValue)) data.keepAttr = false;
  });
  purify.addHook("afterSanitizeAttributes", (node) => {
    // A box is never one the reply's reader could tick or type into.
    if (node.tagName === "INPUT") {
      node.setAttribute("type", "checkbox");
      node.setAttribute("disabled", "");
    }
  });
  const attributes = [...new Set(Object.values(REPLY_MARKUP).flatMap((rules) => Object.keys(rules)))];
  const config = {
    ALLOWED_TAGS: Object.keys(REPLY_MARKUP),
    ALLOWED_ATTR: attributes,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    // The sanitiser's own address check, behind the rules above, on the addresses alone.
    ADD_URI_SAFE_ATTR: attributes.filter((name) => !ADDRESS_ATTRIBUTES.has(name)),
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|gif|jpe?g|webp);)/i,
  };
  return (html) => purify.sanitize(html, config);
}
