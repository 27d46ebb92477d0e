// The agent's reply as HTML: Markdown with single line breaks kept, raw HTML
// shown as text, links only to http, https and mailto addresses, images
// only from http(s) and data addresses, and the result sanitised once more.
// The renderer and sanitiser are handed in (the page loads them as vendor
// scripts; the tests take them from their packages).
import type { Marked, Tokens } from "marked";

type MarkedClass = new (...args: ConstructorParameters<typeof Marked>) => Marked;

export interface Sanitiser {
  sanitize(html: string, config: Record<string, unknown>): string;
  addHook(hook: "afterSanitizeAttributes", cb: (node: Element) => void): void;
}

const LINK = /^(?:https?:|mailto:)/i;
const IMAGE = /^(?:https?:|data:image\/(?:png|gif|jpe?g|webp);)/i;

export function isAllowedLink(href: string): boolean {
  return LINK.test(href.trim());
}

export function isAllowedImage(src: string): boolean {
  return IMAGE.test(src.trim());
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function createReplyRenderer(MarkedImpl: MarkedClass, purify: Sanitiser): (markdown: string) => string {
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
        if (!isAllowedImage(token.href)) return escapeHtml(token.text);
        const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
        return `<img src="${escapeHtml(token.href.trim())}" alt="${escapeHtml(token.text)}"${title}>`;
      },
    },
  });
  // A second line of defence behind the renderer: whatever reaches the
  // sanitiser with another address loses it.
  purify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href");
      if (href === null || !isAllowedLink(href)) node.removeAttribute("href");
      node.removeAttribute("target");
    } else if (node.tagName === "IMG") {
      const src = node.getAttribute("src");
      if (src === null || !isAllowedImage(src)) node.removeAttribute("src");
    }
  });
  const config = {
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "svg", "math"],
    FORBID_ATTR: ["style", "srcset", "action", "formaction"],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|gif|jpe?g|webp);)/i,
  };
  return (markdown) => purify.sanitize(marked.parse(markdown) as string, config);
}
