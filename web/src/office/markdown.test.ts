// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { Marked } from "marked";
import { describe, expect, it } from "vitest";

import { createReplyRenderer, type Sanitiser } from "./markdown";

const render = createReplyRenderer(Marked, DOMPurify as unknown as Sanitiser);

function dom(markdown: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = render(markdown);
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

  it("shows images only from web and data addresses", () => {
    const pixel = "data:image/png;base64,iVBORw0KGgo=";
    const cases: { markdown: string; src: string | null }[] = [
      { markdown: "![p](https://example.com/p.png)", src: "https://example.com/p.png" },
      { markdown: `![p](${pixel})`, src: pixel },
      { markdown: "![p](file:///home/u/p.png)", src: null },
      { markdown: "![p](javascript:alert(1))", src: null },
      { markdown: "![p](kestro://localhost/office/imperial-submit.png)", src: null },
    ];
    for (const c of cases) {
      const img = dom(c.markdown).querySelector("img");
      expect(img?.getAttribute("src") ?? null, c.markdown).toBe(c.src);
    }
  });
});
