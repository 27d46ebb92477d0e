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

export interface Sanitiser {
  sanitize(html: string, config: Record<string, unknown>): string;
  addHook(hook: "afterSanitizeAttributes", cb: (node: Element) => void): void;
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

/** What the renderer made of a reply: its HTML, or why it is shown as plain text. */
export type ReplyHtml = { html: string } | { plain: string };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** A reply as plain text, its line breaks and blanks kept by the page's style. */
export function plainHtml(text: string): string {
  return `<div class="plain-reply">${escapeHtml(text)}</div>`;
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

/** The placeholder of a web image: its description and address, loaded on click. */
function remoteImagePlaceholder(src: string, alt: string): string {
  const label = alt.trim() === "" ? "🖼 点击显示图片" : `🖼 点击显示图片「${escapeHtml(alt)}」`;
  return (
    `<span class="remote-image" role="button" tabindex="0" data-src="${escapeHtml(src)}" data-alt="${escapeHtml(alt)}">` +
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

/** Markdown to HTML, as the worker runs it; throws where the renderer fails. */
export function createMarkdownToHtml(MarkedImpl: MarkedClass): (markdown: string) => ReplyHtml {
  const marked = new MarkedImpl({ gfm: true, breaks: true, async: false });
  marked.use({
    renderer: {
      html(token: Tokens.HTML | Tokens.Tag) {
        return escapeHtml(token.text);
      },
      link(this: { parser: { parseInline(tokens: Tokens.Generic[]): string } }, token: Tokens.Link) {
        const inner = this.parser.parseInline(token.tokens);
        if (!isAllowedLink(token.href)) return inner;
        const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
        return `<a href="${escapeHtml(token.href.trim())}"${title} rel="noopener noreferrer">${inner}</a>`;
      },
      image(token: Tokens.Image) {
        if (isRemoteImage(token.href)) return remoteImagePlaceholder(token.href.trim(), token.text);
        if (!isInlineImage(token.href)) return escapeHtml(token.text);
        const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
        return `<img src="${escapeHtml(token.href.trim())}" alt="${escapeHtml(token.text)}"${title}>`;
      },
    },
  });
  return (markdown) => {
    if (exceedsMarkdownLimits(markdown)) return { plain: "past the nesting, size or mark limits" };
    const html = marked.parse(markdown) as string;
    const cap = replyHtmlCap(markdown.length);
    if (html.length > cap) return { plain: `its HTML of ${html.length} characters is over ${cap}` };
    return { html };
  };
}

/** The page's sanitiser, set up for replies: the last word on what their HTML may hold. */
export function createReplySanitiser(purify: Sanitiser): (html: string) => string {
  // A second line of defence behind the renderer: whatever reaches the
  // sanitiser with another address loses it.
  purify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href");
      if (href === null || !isAllowedLink(href)) node.removeAttribute("href");
      node.removeAttribute("target");
    } else if (node.tagName === "IMG") {
      const src = node.getAttribute("src");
      if (src === null || !isInlineImage(src)) node.removeAttribute("src");
    }
  });
  const config = {
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "svg", "math"],
    FORBID_ATTR: ["style", "srcset", "action", "formaction"],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|gif|jpe?g|webp);)/i,
  };
  return (html) => purify.sanitize(html, config);
}
