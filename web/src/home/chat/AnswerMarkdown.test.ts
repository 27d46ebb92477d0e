// @vitest-environment jsdom
import { act, createElement, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { AnswerMarkdown } from "./AnswerMarkdown";
import { PlainOnError } from "./PlainText";
import { loadGrammar } from "./codeLanguages";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

async function show(node: ReactNode): Promise<HTMLElement> {
  host ??= document.body.appendChild(document.createElement("div"));
  root ??= createRoot(host);
  await act(async () => root!.render(node));
  return host;
}

const markdown = (text: string, streaming = false) => show(createElement(AnswerMarkdown, { text, streaming }));

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  host = null;
  vi.restoreAllMocks();
});

describe("an answer's rendering", () => {
  it.each([
    { name: "10 KB of quote marks", text: ">".repeat(10_000) },
    { name: "nested list markers", text: "- ".repeat(5_000) + "x" },
    { name: "nested emphasis", text: "_a ".repeat(5_000) + "b" + " a_".repeat(5_000) },
  ])("shows $name as its text instead of overflowing the renderer", async ({ text }) => {
    const shown = await markdown(`before\n\n${text}\n\nafter`);
    expect(shown.querySelector("p")?.textContent).toBe("before");
    expect(shown.querySelector(".agent-plain")?.textContent).toBe(text);
    expect(shown.querySelectorAll("p")[1]?.textContent).toBe("after");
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

  it("keeps the drawn blocks of a growing answer", async () => {
    const shown = await markdown("first paragraph\n\nsec", true);
    const first = shown.querySelector("p");
    await markdown("first paragraph\n\nsecond\n\nthird", true);
    expect(shown.querySelector("p")).toBe(first);
    expect([...shown.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["first paragraph", "second", "third"]);
  });

  it("colours only code blocks that name a language, once their grammar is loaded and the block is complete", async () => {
    const text = "```js\nconst x = 1;\n```\n\n```\nconst y = 2;\n```";
    await loadGrammar("javascript");
    const streaming = await markdown(text, true);
    const [labelled, unlabelled] = [...streaming.querySelectorAll("pre code")];
    expect(labelled.querySelector("[class^=hljs-]")).not.toBeNull();
    expect(unlabelled.className).toBe("");
    expect(unlabelled.querySelector("span")).toBeNull();
    // The growing last block is coloured when the answer has ended.
    const growing = await markdown("```js\nconst z = 3;\n```", true);
    expect(growing.querySelector("pre code [class^=hljs-]")).toBeNull();
    const ended = await markdown("```js\nconst z = 3;\n```", false);
    expect(ended.querySelector("pre code [class^=hljs-]")).not.toBeNull();
  });

  it("loads a grammar a block names and colours the block when it arrives", async () => {
    const shown = await markdown("```python\nprint('x')\n```");
    await vi.waitFor(() => expect(shown.querySelector("pre code.hljs [class^=hljs-]")).not.toBeNull());
  });
});

describe("pictures in an answer", () => {
  it("shows a remote picture as its address until it is clicked", async () => {
    const src = "https://tracker.example/pixel.gif?data=secret";
    const shown = await markdown(`look ![the chart](${src}) [![in a link](${src})](https://example.com/)`);
    expect(shown.querySelector("img")).toBeNull();
    const placeholders = [...shown.querySelectorAll<HTMLButtonElement>(".agent-image-placeholder")];
    expect(placeholders).toHaveLength(2);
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
    const shown = await markdown(`![pic](${src})`);
    expect(shown.querySelector("img")?.getAttribute("src") ?? null).toBe(inline ? src : null);
    expect(shown.querySelector(".agent-image-placeholder")).toBeNull();
  });
});
