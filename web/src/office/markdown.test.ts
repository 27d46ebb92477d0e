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
  paintReply(div, "blocks" in out ? { blocks: out.blocks, sanitise, text: markdown } : { plain: markdown }, { frame: (draw) => draw() });
  return div;
}

/** The text a reader sees, line by line: a break or a block ends a line. */
function lines(el: HTMLElement): string[] {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll("br").forEach((br) => br.replaceWith("\n"));
  return (copy.textContent ?? "").split("\n").map((line) => line.trim()).filter((line) => line !== "");
}

const pixel = "data:image/png;base64,iVBORw0KGgo=";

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

  it("shows every character of its text, whatever markup it mentions, and writes none of it", () => {
    // The elements are the Markdown's alone: none of the markup it mentions.
    const cases: { name: string; markdown: string; lines: string[]; elements: string[] }[] = [
      {
        name: "a tag that opens raw text, then comparisons",
        markdown: "Wrap it in a <code> element.\n\nThen x<y && y>z holds.",
        lines: ["Wrap it in a <code> element.", "Then x<y && y>z holds."],
        elements: ["p", "p"],
      },
      {
        name: "each raw-text tag in prose, then a tag-like comparison and real emphasis",
        markdown: "Use <pre>, <kbd> or <script> here.\n\na<b || c>d and **only this**.",
        lines: ["Use <pre>, <kbd> or <script> here.", "a<b || c>d and only this."],
        elements: ["p", "p", "strong"],
      },
      {
        name: "a closing tag never written",
        markdown: "<kbd>Ctrl\n\n<b>bold</b> & <i>x</i>",
        lines: ["<kbd>Ctrl", "<b>bold</b> & <i>x</i>"],
        elements: ["p", "p"],
      },
      {
        name: "forms that are no tags, after a raw-text tag",
        markdown:
          "<code>\n\n<video/poster=https&#58;//example.com/p.png> <audio/src=x autoplay> <table/background=x.png> " +
          "<map><area href=\"https://example.com/\"></map> <details open>d</details> <marquee>m</marquee> <template>t</template>",
        lines: [
          "<code>",
          "<video/poster=https://example.com/p.png> <audio/src=x autoplay> <table/background=x.png> " +
            '<map><area href="https://example.com/"></map> <details open>d</details> <marquee>m</marquee> <template>t</template>',
        ],
        elements: ["p", "p"],
      },
      {
        name: "an HTML block, its lines kept",
        markdown: "<div>\n*foo*\n</div>\n\nafter",
        lines: ["<div>", "*foo*", "</div>", "after"],
        elements: ["p", "br", "br", "p"],
      },
      {
        name: "a raw script block",
        markdown: "<script>\nlet a = b < c && d > e;\n</script>\n\n**x**",
        lines: ["<script>", "let a = b < c && d > e;", "</script>", "x"],
        elements: ["p", "br", "br", "p", "strong"],
      },
      {
        name: "a code span naming a tag",
        markdown: "Write `<code>` and then <y> and z.",
        lines: ["Write <code> and then <y> and z."],
        elements: ["p", "code"],
      },
    ];
    for (const c of cases) {
      const el = dom(c.markdown);
      expect(lines(el), c.name).toEqual(c.lines);
      expect([...el.querySelectorAll("*")].map((e) => e.tagName.toLowerCase()), c.name).toEqual(c.elements);
    }
  });

  it("reads what follows a raw link tag as it reads any text: web addresses still link", () => {
    const el = dom('<a href="https://example.com/raw">see https://example.com/after</a>');
    expect([...el.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://example.com/after"]);
    expect(lines(el)).toEqual(['<a href="https://example.com/raw">see https://example.com/after</a>']);
  });

  it("keeps what ordinary Markdown writes: list starts, column alignment, task boxes, the placeholder's keyboard stop", () => {
    const cases: { name: string; markdown: string; read: (el: HTMLElement) => unknown; expected: unknown }[] = [
      {
        name: "an ordered list starting at 3",
        markdown: "3. third\n4. fourth",
        read: (el) => [el.querySelector("ol")?.getAttribute("start"), (el.querySelector("ol") as HTMLOListElement | null)?.start],
        expected: ["3", 3],
      },
      {
        name: "a list starting at 0",
        markdown: "0. zero\n1. one",
        read: (el) => el.querySelector("ol")?.getAttribute("start"),
        expected: "0",
      },
      {
        name: "aligned columns",
        markdown: "| l | c | r | n |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |",
        read: (el) => [...el.querySelectorAll("th, td")].map((cell) => `${cell.tagName}:${cell.getAttribute("align")}`),
        expected: ["TH:left", "TH:center", "TH:right", "TH:null", "TD:left", "TD:center", "TD:right", "TD:null"],
      },
      {
        name: "a task list, done and to do",
        markdown: "- [x] done\n- [ ] to do\n- plain",
        read: (el) =>
          [...el.querySelectorAll("li")].map((li) => {
            const box = li.querySelector("input");
            return box ? [box.type, box.checked, box.disabled, li.textContent?.trim()] : [li.textContent?.trim()];
          }),
        expected: [["checkbox", true, true, "done"], ["checkbox", false, true, "to do"], ["plain"]],
      },
      {
        name: "a loose task list",
        markdown: "- [x] done\n\n- [ ] to do",
        read: (el) => [...el.querySelectorAll("li input")].map((box) => (box as HTMLInputElement).checked),
        expected: [true, false],
      },
      {
        name: "a web picture's placeholder",
        markdown: "![p](https://example.com/p.png)",
        read: (el) => {
          const placeholder = el.querySelector(".remote-image") as HTMLElement;
          return [placeholder.getAttribute("role"), placeholder.tabIndex, placeholder.dataset.src, placeholder.querySelector(".address")?.textContent];
        },
        expected: ["button", 0, "https://example.com/p.png", "https://example.com/p.png"],
      },
      {
        name: "a code block's language",
        markdown: "```js\nlet a = 1;\n```",
        read: (el) => el.querySelector("pre code")?.className,
        expected: "language-js",
      },
      {
        name: "a link's title",
        markdown: '[a](https://example.com/ "the title")',
        read: (el) => [el.querySelector("a")?.title, el.querySelector("a")?.rel],
        expected: ["the title", "noopener noreferrer"],
      },
    ];
    for (const c of cases) expect(c.read(dom(c.markdown)), c.name).toEqual(c.expected);
  });

  it("gives a picture its description's plain text", () => {
    const cases: { markdown: string; description: string }[] = [
      { markdown: "![foo *bar*](URL)", description: "foo bar" },
      { markdown: "![foo **bar** ~~baz~~](URL)", description: "foo bar baz" },
      { markdown: "![a `<b>` & c](URL)", description: "a <b> & c" },
      { markdown: "![a &amp; b &lt;i&gt;](URL)", description: "a & b <i>" },
      { markdown: "![foo ![bar](/inner.png)](URL)", description: "foo bar" },
      { markdown: "![foo [bar](https://example.com/)](URL)", description: "foo bar" },
      { markdown: "![foo [ref]](URL)\n\n[ref]: https://example.com/ref", description: "foo ref" },
      { markdown: "![*ref*][pic]\n\n[pic]: URL", description: "ref" },
      { markdown: "![a \\*b\\*](URL)", description: "a *b*" },
      { markdown: "![<i>x</i>](URL)", description: "<i>x</i>" },
    ];
    for (const c of cases) {
      const web = dom(c.markdown.replace("URL", "https://example.com/p.png"));
      const placeholder = web.querySelector(".remote-image")!;
      expect([placeholder.getAttribute("data-alt"), placeholder.firstChild?.textContent], c.markdown).toEqual([
        c.description,
        `🖼 点击显示图片「${c.description}」`,
      ]);
      expect(showRemoteImage(placeholder), c.markdown).toBe(true);
      expect(web.querySelector("img")?.alt, c.markdown).toBe(c.description);
      expect(dom(c.markdown.replace("URL", pixel)).querySelector("img")?.alt, c.markdown).toBe(c.description);
      // A picture that is not shown at all leaves its description as text.
      expect(lines(dom(c.markdown.replace("URL", "file:///p.png"))), c.markdown).toEqual([c.description]);
    }
  });

  it("reads ordinary answers as written: every word, each line once", () => {
    const cases: { markdown: string; lines: string[] }[] = [
      { markdown: "Use List<String> here, or <b>bold</b>.", lines: ["Use List<String> here, or <b>bold</b>."] },
      { markdown: "<div>\n*foo*", lines: ["<div>", "*foo*"] },
      { markdown: "[Note]: see the docs below.\n\nOne [part].\n\nTwo [parts].", lines: ["[Note]: see the docs below.", "One [part].", "Two [parts]."] },
      { markdown: '[foo]: /url "title" ok\n\n[foo]', lines: ['[foo]: /url "title" ok', "[foo]"] },
      { markdown: "Mail <MAILTO:a@b.c> now.", lines: ["Mail MAILTO:a@b.c now."] },
      { markdown: "    code   \n    more", lines: ["code", "more"] },
      { markdown: "![foo *bar*](https://example.com/p.png)", lines: ["🖼 点击显示图片「foo bar」https://example.com/p.png"] },
    ];
    for (const c of cases) expect(lines(dom(c.markdown)), c.markdown).toEqual(c.lines);
    expect(dom("Mail <MAILTO:a@b.c> now.").querySelector("a")?.getAttribute("href")).toBe("MAILTO:a@b.c");
    expect(dom("    code   \n    more").querySelector("pre code")?.textContent).toBe("code   \nmore\n");
  });
});

describe("the reply sanitiser", () => {
  // The last word behind the renderer: HTML no renderer wrote comes out as
  // only what the renderer could have written.
  it("keeps only the renderer's elements and attributes, and addresses only where their rule holds", () => {
    const cases: { name: string; html: string; kept: string }[] = [
      { name: "a list start", html: '<ol start="3"><li>a</li></ol>', kept: '<ol start="3"><li>a</li></ol>' },
      { name: "a list start that is no number", html: '<ol start="x" type="a"><li>a</li></ol>', kept: "<ol><li>a</li></ol>" },
      {
        name: "cell alignment",
        html: '<table><thead><tr><th align="center">h</th></tr></thead><tbody><tr><td align="right" valign="top">d</td></tr></tbody></table>',
        kept: '<table><thead><tr><th align="center">h</th></tr></thead><tbody><tr><td align="right">d</td></tr></tbody></table>',
      },
      { name: "alignment elsewhere", html: '<p align="center">x</p>', kept: "<p>x</p>" },
      {
        name: "the picture placeholder",
        html: '<span class="remote-image" role="button" tabindex="0" data-src="https://example.com/p.png" data-alt="p">x<span class="address">a</span></span>',
        kept: '<span class="remote-image" role="button" tabindex="0" data-src="https://example.com/p.png" data-alt="p">x<span class="address">a</span></span>',
      },
      {
        name: "a placeholder with another address or other attributes",
        html: '<span class="evil" role="link" tabindex="-1" data-src="javascript:alert(1)" data-x="1" aria-label="l">x</span>',
        kept: "<span>x</span>",
      },
      { name: "task boxes", html: '<input checked="" disabled="" type="checkbox"><input disabled="" type="checkbox">', kept: '<input checked="" disabled="" type="checkbox"><input disabled="" type="checkbox">' },
      { name: "a box one could type into", html: '<input type="text" value="x" name="n" autofocus>', kept: '<input type="checkbox" disabled="">' },
      { name: "a box one could tick", html: '<input type="checkbox" checked="checked">', kept: '<input type="checkbox" disabled="">' },
      {
        name: "links",
        html: '<a href="https://example.com/" title="t" rel="noopener noreferrer" target="_blank" onclick="x()">a</a><a href="javascript:alert(1)">b</a><a href="/office.html" rel="opener">c</a>',
        kept: '<a href="https://example.com/" title="t" rel="noopener noreferrer">a</a><a>b</a><a>c</a>',
      },
      {
        name: "pictures",
        html: `<img src="${pixel}" alt="p" title="t" width="9" srcset="https://example.com/s.png 2x"><img src="https://example.com/p.png" alt="q">`,
        kept: `<img src="${pixel}" alt="p" title="t"><img alt="q">`,
      },
      { name: "addresses on other elements", html: '<span href="https://example.com/" src="https://example.com/p.png" title="t">x</span><p data-src="https://example.com/p.png">y</p>', kept: "<span>x</span><p>y</p>" },
      { name: "a code block's language", html: '<pre><code class="language-js">a</code></pre><code class="remote-image">b</code>', kept: '<pre><code class="language-js">a</code></pre><code>b</code>' },
      {
        name: "media and other fetching elements",
        html:
          '<video poster="https://example.com/p.png" src="https://example.com/v.mp4" autoplay>v</video><audio src="https://example.com/a.mp3" autoplay><source src="https://example.com/s.mp3"></audio>' +
          '<table background="https://example.com/b.png"><tbody><tr><td background="https://example.com/c.png">t</td></tr></tbody></table><map><area href="https://example.com/">m</map>',
        kept: "<table><tbody><tr><td>t</td></tr></tbody></table>m",
      },
      {
        name: "elements the renderer never writes",
        html: '<details open><summary>s</summary>d</details><marquee>m</marquee><div style="color:red">x</div><b>b</b><i>i</i><u>u</u><font color="red">f</font><template>t</template><form action="https://example.com/"><button>go</button></form><iframe src="https://example.com/"></iframe><object data="https://example.com/"></object><svg><a href="https://example.com/">s</a></svg><style>p{}</style><link rel="stylesheet" href="https://example.com/s.css"><base href="https://example.com/"><meta http-equiv="refresh" content="0">',
        kept: "sdmxbiufgo",
      },
      { name: "styles and handlers", html: '<p style="background:url(https://example.com/p.png)" onclick="x()" class="remote-image" id="stream-output-panel" title="t">x</p>', kept: "<p>x</p>" },
    ];
    for (const c of cases) expect(sanitise(c.html), c.name).toBe(c.kept);
  });
});
