// @vitest-environment jsdom
import { act, createElement, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { InThreadWorker } from "../../testing/inThreadWorker";
import { PART_CHARS } from "./answerBlocks";
import { setAnswerWorkerForTests } from "./answerJobs";
import { FRAME_NODES, resetDrawingForTests } from "./drawSlices";
import { AnswerMarkdown, setFirstTreeWaitForTests } from "./AnswerMarkdown";
import { answerWorkerJob, type AnswerJob, type WorkerJob } from "./answerTree";
import { PlainOnError } from "./PlainText";

const logs = vi.hoisted(() => [] as string[]);
vi.mock("../../services/log", () => ({ logError: async (text: string) => void logs.push(text), logInfo: async () => undefined }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

async function show(node: ReactNode): Promise<HTMLElement> {
  host ??= document.body.appendChild(document.createElement("div"));
  root ??= createRoot(host);
  await act(async () => root!.render(node));
  return host;
}

function close(): void {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  host = null;
}

const markdown = (text: string, streaming = false) => show(createElement(AnswerMarkdown, { text, streaming }));

/** Until `check` holds, letting the worker's answers in (and React draw them) between tries. */
async function until(check: () => void, timeout = 3000): Promise<void> {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      check();
      return;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
  }
}

// The worker runs in this thread; a part that says SLOW is the parser stuck
// on it: its answer never comes.
const workers = () => InThreadWorker.made as InThreadWorker<WorkerJob, unknown>[];
const inputs = () => workers().flatMap((w) => w.inputs);
/** The parts the worker was asked to draw. */
const drawn = () => inputs().filter((j): j is AnswerJob => "text" in j);
// Long enough for any part here on a loaded machine; the parts that run out
// of time are the held ones.
const DEADLINE_MS = 1500;
const useWorker = (heldFor: (job: AnswerJob) => number) =>
  setAnswerWorkerForTests(() => new InThreadWorker(answerWorkerJob, { heldFor: (job) => ("text" in job ? heldFor(job) : 0) }), DEADLINE_MS);

beforeEach(() => {
  resetDrawingForTests();
  setFirstTreeWaitForTests();
  InThreadWorker.made = [];
  logs.length = 0;
  useWorker((job) => (job.text.includes("SLOW") ? Infinity : 0));
});

afterEach(() => {
  close();
  vi.restoreAllMocks();
});

describe("an answer's rendering", () => {
  it.each([
    { name: "10 KB of quote marks", text: ">".repeat(10_000) },
    { name: "nested list markers", text: "- ".repeat(5_000) + "x" },
    { name: "nested emphasis", text: "_a ".repeat(5_000) + "b" + " a_".repeat(5_000) },
  ])("shows $name as its text without asking the worker", async ({ text }) => {
    const shown = await markdown(`before\n\n${text}\n\nafter`);
    await until(() => expect([...shown.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["before", "after"]));
    expect(shown.querySelector(".agent-plain")?.textContent).toBe(text);
    expect(drawn().map((j) => j.text)).toEqual(["before", "after"]);
  });

  it("a block whose rendering throws falls back to its text, and renders again once it changes", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const Broken = ({ fail }: { fail: boolean }) => {
      if (fail) throw new RangeError("Maximum call stack size exceeded");
      return createElement("p", null, "rendered");
    };
    const shown = await show(createElement(PlainOnError, { text: "the text" }, createElement(Broken, { fail: true })));
    expect(shown.textContent).toBe("the text");
    await show(createElement(PlainOnError, { text: "new text" }, createElement(Broken, { fail: false })));
    expect(shown.textContent).toBe("rendered");
  });

  it("shows a complete answer's text until its first tree arrives", async () => {
    const shown = await markdown("first **paragraph**\n\nsec");
    expect(shown.querySelector(".agent-plain")?.textContent).toBe("first **paragraph**\n\nsec");
    await until(() => expect(shown.querySelector("strong")?.textContent).toBe("paragraph"));
    expect(shown.querySelector(".agent-plain")).toBeNull();
  });

  it("holds a new part of a streamed answer for its first tree, then keeps the last drawing of a growing answer until the next", async () => {
    // Its text would be laid out now and again as the tree a moment later.
    setFirstTreeWaitForTests(60_000);
    let held = 0;
    useWorker((job) => (job.text.includes("third") ? held : 0));
    const shown = await markdown("first **paragraph**\n\nsec", true);
    expect(shown.textContent).toBe("");
    expect(shown.querySelector(".agent-block[data-pending]")).not.toBeNull();
    await until(() => expect(shown.querySelector("strong")?.textContent).toBe("paragraph"));
    const first = shown.querySelector("p");
    // The worker takes a while on this one (within its deadline): the page
    // does not wait for it, and keeps what it drew.
    held = 150;
    await markdown("first **paragraph**\n\nsecond\n\nthird", true);
    expect([...shown.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["first paragraph", "sec"]);
    expect(shown.querySelector(".agent-plain")).toBeNull();
    await until(() => expect([...shown.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["first paragraph", "second", "third"]));
    expect(shown.querySelector("p")).toBe(first);
  });

  it("shows a new part of a streamed answer as its text when its first tree is late", async () => {
    // The worker holds the part well within its deadline, so only the wait shows the text.
    setAnswerWorkerForTests(() => new InThreadWorker(answerWorkerJob, { heldFor: () => Infinity }), 600_000);
    const shown = await markdown("late *words*", true);
    await until(() => expect(shown.querySelector(".agent-plain")?.textContent).toBe("late *words*"));
    expect(workers()[0]?.terminated).toBe(false);
    expect(shown.querySelector(".agent-block[data-pending]")).not.toBeNull();
  });

  it("colours only code blocks that name a language, and the growing part once the answer has ended", async () => {
    const text = "```js\nconst x = 1;\n```\n\n```\nconst y = 2;\n```";
    const ended = await markdown(text);
    await until(() => expect(ended.querySelectorAll("pre code")).toHaveLength(2));
    const [labelled, unlabelled] = [...ended.querySelectorAll("pre code")];
    expect(labelled.querySelector("[class^=hljs-]")).not.toBeNull();
    expect(unlabelled.className).toBe("");
    expect(unlabelled.querySelector("span")).toBeNull();
    close();

    const growing = await markdown("```python\nprint('x')\n```", true);
    await until(() => expect(growing.querySelector("pre code")).not.toBeNull());
    expect(growing.querySelector("pre code [class^=hljs-]")).toBeNull();
    await markdown("```python\nprint('x')\n```", false);
    await until(() => expect(growing.querySelector("pre code.hljs [class^=hljs-]")).not.toBeNull());
  });
});

describe("a tree larger than a frame", () => {
  // The frames come when the test lets them.
  let frames: FrameRequestCallback[] = [];
  const nextFrame = () =>
    act(() => {
      const due = frames;
      frames = [];
      for (const run of due) run(0);
    });
  beforeEach(() => {
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
  });
  afterEach(() => {
    resetDrawingForTests();
    vi.unstubAllGlobals();
  });

  // One part of many paragraphs: each is three nodes (the paragraph, its text, the line break after it).
  const words = Array.from({ length: 700 }, (_, i) => `w${i}`);
  const paragraphs = (shown: HTMLElement) => [...shown.querySelectorAll("p")].map((p) => p.textContent);

  it("is drawn a frame's worth at a time from its start, and ends as all of it, in order, each node once", async () => {
    const shown = await markdown(words.join("\n\n"));
    // The first piece is drawn as soon as the tree is there; the rest waits for frames.
    await until(() => expect(paragraphs(shown).length).toBeGreaterThan(0));
    const first = paragraphs(shown);
    expect(first).toEqual(words.slice(0, first.length));
    expect(first.length).toBeLessThan(words.length);
    expect(first.length).toBeGreaterThanOrEqual(FRAME_NODES / 3 - 1);
    expect(shown.querySelector("[data-pending]")).not.toBeNull();
    expect(shown.querySelector(".agent-plain")).toBeNull();
    const firstElement = shown.querySelector("p");
    const seen = [first.length];
    for (let i = 0; i < 10 && shown.querySelector("[data-pending]"); i++) {
      await nextFrame();
      seen.push(paragraphs(shown).length);
    }
    expect(paragraphs(shown)).toEqual(words);
    expect(shown.querySelector("[data-pending]")).toBeNull();
    // Each frame added to what was there, which stayed as it was drawn.
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(new Set(seen).size).toBe(seen.length);
    expect(shown.querySelector("p")).toBe(firstElement);
  });

  it("waits behind the parts before it, and a growing part shows its last drawing until its turn", async () => {
    // Two parts: the first reaches the part size, the second grows.
    const shown = await markdown(`${words.join("\n\n")}\n\nlast words`, true);
    await until(() => expect(paragraphs(shown)).toContain("w0"));
    // The second part's tree is there, and waits for the first part's frames: its text shows.
    await until(() => expect(shown.querySelectorAll(".agent-block")).toHaveLength(2));
    await until(() => expect(workers()[0].answered).toBe(workers()[0].inputs.length));
    expect(shown.querySelector(".agent-block:last-child > .agent-plain")?.textContent).toMatch(/last words$/);
    for (let i = 0; i < 10 && shown.querySelector("[data-pending]"); i++) await nextFrame();
    expect(paragraphs(shown)).toEqual([...words, "last words"]);
  });
});

describe("an answer the worker cannot turn into a tree", () => {
  it("shows a part whose parse runs past its deadline as its text, and the worker started again takes the next", async () => {
    const text = "fine **before**\n\n" + "x".repeat(PART_CHARS) + "\n\nSLOW *part*\n\nfine *after*";
    const shown = await markdown(text);
    await until(() => expect(workers()[0]?.terminated).toBe(true));
    await until(() => expect(shown.querySelector("strong")?.textContent).toBe("before"));
    expect(shown.querySelector(".agent-plain")?.textContent).toBe("SLOW *part*\n\nfine *after*");
    expect(logs.some((l) => l.includes("超时"))).toBe(true);

    await markdown("next *one*");
    await until(() => expect(shown.querySelector("em")?.textContent).toBe("one"));
    expect(workers().map((w) => w.terminated)).toEqual([true, false]);
  });

  it("keeps a part that ran out of time while growing as text until it is complete, then tries it once more", async () => {
    let stuck = true;
    useWorker((job) => (stuck && job.text.includes("SLOW") ? Infinity : 0));
    const shown = await markdown("SLOW *a*", true);
    await until(() => expect(workers()[0]?.terminated).toBe(true));
    const asked = inputs().length;
    await markdown("SLOW *a* *b*", true);
    expect(shown.querySelector(".agent-plain")?.textContent).toBe("SLOW *a* *b*");
    expect(inputs().length).toBe(asked);
    stuck = false;
    await markdown("SLOW *a* *b*", false);
    await until(() => expect([...shown.querySelectorAll("em")].map((e) => e.textContent)).toEqual(["a", "b"]));
  });

  it("tries a part once more when the answer ended while its parse, started as it grew, was running out of time", async () => {
    let stuck = true;
    useWorker((job) => (stuck && job.text.includes("SLOW") ? Infinity : 0));
    const shown = await markdown("SLOW *a*", true);
    await until(() => expect(inputs()).toHaveLength(1));
    // The answer ends before that parse runs out of time.
    await markdown("SLOW *a*", false);
    stuck = false;
    await until(() => expect(workers()[0]?.terminated).toBe(true));
    await until(() => expect(shown.querySelector("em")?.textContent).toBe("a"));
    expect(shown.querySelector("[data-pending]")).toBeNull();
  });

  it("shows a part whose tree is too large for its text as that text", async () => {
    const columns = Array.from({ length: 60 }, (_, i) => `c${i}`);
    const table = `|${columns.join("|")}|\n|${columns.map(() => "-").join("|")}|\n` + "x\n".repeat(60);
    const shown = await markdown(table);
    await until(() => expect(workers()[0].answered).toBe(1));
    expect(shown.querySelector(".agent-plain")?.textContent).toBe(table.trimEnd());
    expect(shown.querySelector("table")).toBeNull();
    close();
    // A table of the same header with its rows is drawn.
    const whole = `|a|b|\n|-|-|\n` + "|1|2|\n".repeat(60);
    const drawn = await markdown(whole);
    await until(() => expect(drawn.querySelectorAll("tbody tr")).toHaveLength(60));
  });

  it("keeps the verdict of each finished part, so opening the chat again parses nothing", async () => {
    const text = "a **tree**\n\n" + "y".repeat(PART_CHARS) + "\n\nSLOW one";
    const shown = await markdown(text);
    await until(() => expect(shown.querySelector(".agent-plain")?.textContent).toContain("SLOW one"));
    await until(() => expect(shown.querySelector("strong")?.textContent).toBe("tree"));
    const asked = inputs().length;
    close();

    const again = await markdown(text);
    // Drawn at once from what was kept: no plain text waiting for a tree, no job.
    expect(again.querySelector("strong")?.textContent).toBe("tree");
    expect(again.querySelector(".agent-plain")?.textContent).toBe("SLOW one");
    expect(inputs().length).toBe(asked);
  });

  it("shows answers as text, with a log line, when no worker starts", async () => {
    setAnswerWorkerForTests(() => {
      throw new Error("Worker is not defined");
    });
    const shown = await markdown("an *answer*");
    await until(() => expect(logs.some((l) => l.includes("Worker is not defined"))).toBe(true));
    expect(shown.querySelector(".agent-plain")?.textContent).toBe("an *answer*");
  });
});

describe("references and footnotes", () => {
  const links = (shown: HTMLElement) => [...shown.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]);

  it.each([
    { name: "in later paragraphs", gap: "middle paragraph" },
    { name: "in a later part", gap: "z".repeat(PART_CHARS) },
  ])("resolve when defined $name", async ({ gap }) => {
    const text = `see [the notes][notes], [inline] and a note[^n]\n\n${gap}\n\n[notes]: https://example.com/notes\n[inline]: https://example.com/inline "title"\n\n[^n]: the note's text\n    and its second line`;
    const shown = await markdown(text);
    await until(() => expect(shown.querySelector(".agent-plain")).toBeNull());
    expect(links(shown)).toContainEqual(["the notes", "https://example.com/notes"]);
    expect(links(shown)).toContainEqual(["inline", "https://example.com/inline"]);
    expect(shown.querySelector("sup")?.textContent).toBe("1");
    expect(shown.querySelector("section li")?.textContent).toContain("the note's text");
    expect(shown.textContent).not.toContain("[the notes]");
    expect(shown.textContent).not.toContain("[^n]");
  });

  it("does not take definitions from a code block", async () => {
    const shown = await markdown("[ref] here\n\n```\n[ref]: https://example.com/\n```");
    await until(() => expect(shown.querySelector("pre")).not.toBeNull());
    expect(shown.querySelector("p a")).toBeNull();
  });
});

// A part of its own between the blocks around it: those are in other parts.
const GAP = "z".repeat(PART_CHARS);
/** Until the worker has no part of the answer left to draw. */
const settled = (shown: HTMLElement) => until(() => expect(shown.querySelector("[data-pending]")).toBeNull());
const count = (text: string, part: string) => text.split(part).length - 1;
const linksOf = (shown: HTMLElement) => [...shown.querySelectorAll("a:not(.agent-footnote-call)")].map((a) => [a.textContent, a.getAttribute("href")]);

describe("ordinary answers", () => {
  it.each([
    { name: "words in angle brackets", text: "Use List<String> here, or <b>bold</b>.", once: ["Use List<String> here, or <b>bold</b>."], none: "b" },
    { name: "an HTML block and what it holds", text: "<div>\n*foo*\n\nafter the block", once: ["<div>", "*foo*", "after the block"], none: "em" },
    { name: "an HTML comment and a tag's attributes", text: "a <!-- hidden --> b <img src=x onerror=alert(1)> c", once: ["<!-- hidden -->", "<img src=x onerror=alert(1)>"], none: "img" },
    {
      name: "a line that looks like a definition, in an answer of three parts",
      text: `[Note]: see the docs below.\n\n[a] one\n\n${GAP}\n\n[b] two\n\n${GAP}\n\n[c] three`,
      once: ["[Note]: see the docs below.", "[a] one", "[b] two", "[c] three"],
    },
    { name: "a definition with text after its title", text: `[foo] here\n\n${GAP}\n\n[foo]: /url "title" ok`, once: ['[foo]: /url "title" ok', "[foo] here"], links: [] },
    {
      name: "a definition over three lines",
      text: `see [multi]\n\n${GAP}\n\n[multi]:\nhttps://example.com/m\n"The title"`,
      once: ["see multi"],
      never: ["[multi]", "The title", "https://example.com/m"],
      links: [["multi", "https://example.com/m"]],
    },
    {
      name: "a line inside a paragraph that looks like a definition",
      text: `use [inner] here\n\n${GAP}\n\nA paragraph\n[inner]: https://example.com/i`,
      once: ["use [inner] here", "[inner]: https://example.com/i"],
      links: [["https://example.com/i", "https://example.com/i"]],
    },
    {
      name: "a link definition after a footnote's, in another part",
      text: `the manual[^m] and [d]\n\n${GAP}\n\n[^m]: Source: the manual.\n\n[d]: https://example.com/d`,
      once: ["Source: the manual."],
      never: ["[d]", "https://example.com/d"],
      links: [["d", "https://example.com/d"]],
    },
    { name: "an address whose scheme is in capitals", text: "mail <MAILTO:a@b.c> or <HTTPS://example.com/>", once: ["MAILTO:a@b.c"], links: [["MAILTO:a@b.c", "mailto:a@b.c"], ["HTTPS://example.com/", "https://example.com/"]] },
    { name: "an indented code line's trailing spaces", text: "para\n\n    code  ", once: ["para"], code: "code  \n" },
    { name: "a picture's description", text: "![foo *bar*](https://example.com/p.png)", once: ["图片：foo bar（点击加载）"], never: ["*"] },
  ])("$name", async ({ text, once, never, none, links, code }) => {
    const shown = await markdown(text);
    await settled(shown);
    const all = shown.textContent ?? "";
    for (const part of once) expect(count(all, part), part).toBe(1);
    for (const part of never ?? []) expect(all).not.toContain(part);
    if (none) expect(shown.querySelector(`.agent-block ${none}`)).toBeNull();
    if (links) expect(linksOf(shown)).toEqual(links);
    if (code !== undefined) expect(shown.querySelector("pre code")?.textContent).toBe(code);
    expect(shown.querySelector(".agent-plain")).toBeNull();
  });
});

describe("an answer of many parts as one document", () => {
  it.each([
    {
      name: "footnotes numbered across the answer",
      text: `one[^x]\n\n${GAP}\n\ntwo[^y] and again[^x]\n\n${GAP}\n\n[^x]: note x\n\n[^y]: note y`,
      calls: ["1", "2", "1"],
      notes: ["note x", "note y"],
    },
    { name: "a note defined twice is its first", text: `a[^d]\n\n${GAP}\n\n[^d]: first\n\n${GAP}\n\n[^d]: second`, calls: ["1"], notes: ["first"] },
    { name: "a note that calls another", text: `a[^p] b\n\n${GAP}\n\n[^p]: see[^q]\n\n[^q]: deeper`, calls: ["1"], notes: ["see2", "deeper"] },
    { name: "a note never called is not listed", text: `plain\n\n${GAP}\n\n[^u]: unused`, calls: [], notes: [] },
    {
      name: "a note's reference to a link defined in another part",
      text: `a[^r]\n\n${GAP}\n\n[^r]: see [the site]\n\n${GAP}\n\n[the site]: https://example.com/s`,
      calls: ["1"],
      notes: ["see the site"],
      links: [["the site", "https://example.com/s"]],
    },
    {
      name: "a link defined twice is its first",
      text: `[L] ref\n\n${GAP}\n\n[l]: https://example.com/first\n\n${GAP}\n\n[L]: https://example.com/second`,
      links: [["L", "https://example.com/first"]],
    },
    {
      name: "an earlier definition beats a part's own",
      text: `[o]: https://example.com/early\n\n${GAP}\n\n[o] and\n\n[o]: https://example.com/late`,
      links: [["o", "https://example.com/early"]],
    },
    { name: "labels match as references do", text: `[THE  notes] and [Straße]\n\n${GAP}\n\n[the notes]: https://example.com/n\n\n[STRASSE]: https://example.com/s`, links: [["THE  notes", "https://example.com/n"], ["Straße", "https://example.com/s"]] },
  ])("$name", async ({ text, calls, notes, links }) => {
    const shown = await markdown(text);
    await settled(shown);
    await until(() => expect(shown.querySelectorAll(".footnotes li")).toHaveLength(notes?.length ?? 0));
    expect([...shown.querySelectorAll(".agent-block sup")].map((s) => s.textContent)).toEqual(calls ?? []);
    expect([...shown.querySelectorAll(".footnotes li")].map((li) => li.textContent?.trim())).toEqual(notes ?? []);
    // One list of notes, at the answer's end.
    expect(shown.querySelectorAll("section").length).toBe(notes?.length ? 1 : 0);
    if (notes?.length) expect(shown.querySelector(".agent-markdown")!.lastElementChild?.matches("section.footnotes")).toBe(true);
    if (links) expect(linksOf(shown).filter(([, href]) => href !== null)).toEqual(links);
    expect(shown.textContent).not.toMatch(/\[\^|\]:/);
  });

  it("parses each finished part of a streamed answer a bounded number of times", async () => {
    // Every part refers to a label defined later and to one defined at the start.
    const blocks = Array.from({ length: 40 }, (_, k) => [`[r${k}]: https://example.com/${k}`, `Part ${k} uses [r${k + 1}] and [r0].${" word".repeat(PART_CHARS / 5)}`]).flat();
    let text = "";
    for (const block of blocks) {
      text += (text ? "\n\n" : "") + block;
      const shown = await markdown(text, true);
      await settled(shown);
    }
    const shown = await markdown(text, false);
    await settled(shown);
    const hrefs = linksOf(shown).map(([, href]) => href);
    expect(hrefs.filter((h) => h === "https://example.com/0")).toHaveLength(40);
    for (let k = 1; k < 40; k++) expect(hrefs).toContain(`https://example.com/${k}`);
    const renders = new Map<string, number>();
    for (const job of drawn()) renders.set(job.text, (renders.get(job.text) ?? 0) + 1);
    const asked = new Map<string, number>();
    for (const job of inputs()) if ("definitionsOf" in job) asked.set(job.definitionsOf, (asked.get(job.definitionsOf) ?? 0) + 1);
    // A part is parsed as it grows, once it is finished, and once more when
    // the answer has ended if a later part defines what it uses.
    expect(Math.max(...renders.values())).toBeLessThanOrEqual(3);
    expect(Math.max(...asked.values())).toBe(1);
    expect(drawn().length).toBeLessThanOrEqual(3 * blocks.length);
  }, 60_000);
});

describe("pictures in an answer", () => {
  it("shows a remote picture as its address until it is clicked", async () => {
    const src = "https://tracker.example/pixel.gif?data=secret";
    const shown = await markdown(`look ![the chart](${src}) [![in a link](${src})](https://example.com/)`);
    await until(() => expect(shown.querySelectorAll(".agent-image-placeholder")).toHaveLength(2));
    expect(shown.querySelector("img")).toBeNull();
    const placeholders = [...shown.querySelectorAll<HTMLButtonElement>(".agent-image-placeholder")];
    expect(placeholders[0].textContent).toContain(src);
    expect(placeholders[0].textContent).toContain("the chart");
    await act(async () => placeholders[0].click());
    const img = shown.querySelector("img");
    expect(img?.getAttribute("src")).toBe(src);
    expect(img?.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(shown.querySelectorAll("img")).toHaveLength(1);
  });

  it.each([
    { src: "data:image/png;base64,iVBORw0KGgo=", inline: true },
    { src: "data:image/webp;base64,UklGRg==", inline: true },
    { src: "data:image/svg+xml;base64,PHN2Zz4=", inline: false },
    { src: "javascript:alert(1)", inline: false },
    { src: "file:///etc/passwd", inline: false },
  ])("$src inline: $inline", async ({ src, inline }) => {
    const shown = await markdown(`![pic](${src}) done`);
    await until(() => expect(shown.querySelector("p")).not.toBeNull());
    expect(shown.querySelector("img")?.getAttribute("src") ?? null).toBe(inline ? src : null);
    expect(shown.querySelector(".agent-image-placeholder")).toBeNull();
  });

  it("links only to web and mail addresses", async () => {
    const shown = await markdown("[web](https://example.com/) [mail](mailto:a@example.com) [script](javascript:alert(1)) [file](file:///etc/passwd)");
    await until(() => expect(shown.querySelector("p")).not.toBeNull());
    expect([...shown.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://example.com/", "mailto:a@example.com"]);
  });
});
