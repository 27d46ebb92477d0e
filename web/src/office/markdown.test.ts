// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { describe, expect, it } from "vitest";

import { createMarkdownToHtml, createReplySanitiser, exceedsMarkdownLimits, replyHtmlCap, showRemoteImage, type Sanitiser } from "./markdown";
import { paintReply } from "./replies";

const toHtml = createMarkdownToHtml(Marked);
const sanitise = createReplySanitiser(DOMPurify as unknown as Sanitiser);

// The worker's half and the page's half, in one thread.
function dom(markdown: string): HTMLElement {
  const div = document.createElement("div");
  const out = toHtml(markdown);
  paintReply(div, "html" in out ? { html: sanitise(out.html) } : { plain: markdown });
  return div;
}

describe("a reply rendered from Markdown", () => {
  it("keeps single line breaks", () => {
    expect(dom("one\ntwo").querySelector("br")).not.toBeNull();
  });

  it("never lets markup of the reply act", () => {
    const cases = [
      "<script>window.hit=1</script>",
      "<img src=x onerror=\"window.hit=1\">",
      "<iframe src=\"https://example.com\"></iframe>",
      "text <b onmouseover=alert(1)>bold</b>",
      "<a href=\"javascript:alert(1)\">x</a>",
      "<svg onload=alert(1)></svg>",
    ];
    for (const markdown of cases) {
      const el = dom(markdown);
      expect(el.querySelector("script, iframe, svg, [onerror], [onmouseover], [onload], b"), markdown).toBeNull();
      expect(el.querySelector("a[href^='javascript']"), markdown).toBeNull();
    }
    // Shown as text instead.
    expect(dom("<b>bold</b>").textContent).toContain("<b>bold</b>");
  });

  it("links only to web and mail addresses", () => {
    const cases: { markdown: string; href: string | null }[] = [
      { markdown: "[a](https://example.com/a)", href: "https://example.com/a" },
      { markdown: "[a](http://example.com/a)", href: "http://example.com/a" },
      { markdown: "[a](mailto:x@example.com)", href: "mailto:x@example.com" },
      { markdown: "[a](javascript:alert(1))", href: null },
      { markdown: "[a](JAVASCRIPT:alert(1))", href: null },
      { markdown: "[a](data:text/html,<script>1</script>)", href: null },
      { markdown: "[a](file:///etc/passwd)", href: null },
      { markdown: "[a](/office.html)", href: null },
      { markdown: "<https://example.com/auto>", href: "https://example.com/auto" },
    ];
    for (const c of cases) {
      const a = dom(c.markdown).querySelector("a");
      expect(a?.getAttribute("href") ?? null, c.markdown).toBe(c.href);
    }
  });

  it("shows data images at once, web images only on a click on their placeholder", () => {
    const pixel = "data:image/png;base64,iVBORw0KGgo=";
    const cases: { markdown: string; src: string | null; asks: string | null }[] = [
      { markdown: `![p](${pixel})`, src: pixel, asks: null },
      { markdown: "![p](https://example.com/pixel.gif?data=secret)", src: null, asks: "https://example.com/pixel.gif?data=secret" },
      { markdown: "![p](http://example.com/p.png)", src: null, asks: "http://example.com/p.png" },
      { markdown: '<img src="https://example.com/raw.png">', src: null, asks: null },
      { markdown: "![p](file:///home/u/p.png)", src: null, asks: null },
      { markdown: "![p](javascript:alert(1))", src: null, asks: null },
      { markdown: "![p](data:image/svg+xml;base64,PHN2Zz4=)", src: null, asks: null },
      { markdown: "![p](kestro://localhost/office/imperial-submit.png)", src: null, asks: null },
    ];
    for (const c of cases) {
      const el = dom(c.markdown);
      expect(el.querySelector("img")?.getAttribute("src") ?? null, c.markdown).toBe(c.src);
      const placeholder = el.querySelector(".remote-image");
      expect(placeholder?.getAttribute("data-src") ?? null, c.markdown).toBe(c.asks);
      if (placeholder) expect(placeholder.textContent, c.markdown).toContain(c.asks);
    }

    const el = dom("![奏折](https://example.com/p.png)");
    expect(el.textContent).toContain("「奏折」");
    expect(showRemoteImage(el.querySelector(".remote-image")!)).toBe(true);
    const img = el.querySelector("img")!;
    expect([img.getAttribute("src"), img.alt, el.querySelector(".remote-image")]).toEqual(["https://example.com/p.png", "奏折", null]);
    // A placeholder made up by the reply's own markup loads nothing.
    const forged = document.createElement("span");
    forged.setAttribute("data-src", "javascript:alert(1)");
    document.body.append(forged);
    expect(showRemoteImage(forged)).toBe(false);
    expect(document.body.querySelector("img")).toBeNull();
  });

  it("shows text past the nesting, size and mark limits as plain text", () => {
    const cases: { name: string; markdown: string }[] = [
      { name: "10 KB of quote marks", markdown: ">".repeat(10_000) },
      { name: "nested quotes with blanks", markdown: "> ".repeat(5_000) + "x" },
      { name: "nested list markers", markdown: "- ".repeat(3_000) + "x" },
      { name: "deeply indented list", markdown: Array.from({ length: 100 }, (_, i) => `${"  ".repeat(i)}- x`).join("\n") },
      { name: "a run of unmatched emphasis", markdown: "_a ".repeat(4_000) },
      { name: "emphasis over many lines", markdown: "**a \n".repeat(1_000) },
      { name: "unclosed links", markdown: "![a](".repeat(2_000) },
      { name: "many paragraphs of marks", markdown: Array.from({ length: 20 }, () => "*_a ".repeat(60)).join("\n\n") },
      { name: "over the size limit", markdown: "准奏。".repeat(40_000) },
    ];
    for (const c of cases) {
      expect(exceedsMarkdownLimits(c.markdown), c.name).toBe(true);
      const el = dom(c.markdown);
      expect(el.children.length, c.name).toBe(1);
      expect(el.firstElementChild!.className, c.name).toBe("plain-reply");
      expect(el.textContent, c.name).toBe(c.markdown);
    }
  });

  it("renders ordinary long and code-heavy replies as Markdown", () => {
    const cases: { name: string; markdown: string; selector: string }[] = [
      { name: "a list of bold items", markdown: Array.from({ length: 200 }, (_, i) => `- **第${i}条** _注_`).join("\n"), selector: "li strong" },
      { name: "marks inside a code block", markdown: "```py\n" + "a = b_c * d[e]\n".repeat(2_000) + "```\n\n**完**", selector: "pre code" },
      { name: "marks inside code spans", markdown: "`__init__` ".repeat(500), selector: "code" },
      { name: "a few nested quotes", markdown: "> > > > 奏", selector: "blockquote blockquote blockquote blockquote" },
      { name: "nested lists", markdown: "- a\n  - b\n    - c\n      - d", selector: "li li li li" },
    ];
    for (const c of cases) {
      expect(exceedsMarkdownLimits(c.markdown), c.name).toBe(false);
      expect(dom(c.markdown).querySelector(c.selector), c.name).not.toBeNull();
    }
  });

  it("takes no HTML far larger than its text: a table padded to its header's width is plain", () => {
    // Rows without bars are padded to the header's width: a few hundred
    // characters give thousands of cells.
    const columns = Array.from({ length: 40 }, (_, i) => `h${i}`);
    const padded = `|${columns.join("|")}|\n|${"-|".repeat(40)}\n${"x\n".repeat(100)}`;
    const out = toHtml(padded);
    expect(out).toEqual({ plain: expect.stringContaining(`over ${replyHtmlCap(padded.length)}`) });
    const el = dom(padded);
    expect([el.querySelector("table"), el.textContent]).toEqual([null, padded]);

    // A table of the same size with its cells written out is Markdown.
    const written = `|${columns.slice(0, 4).join("|")}|\n|${"-|".repeat(4)}\n${"|a|b|c|d|\n".repeat(60)}`;
    expect(dom(written).querySelectorAll("td")).toHaveLength(240);
  });
});
