import { describe, expect, it } from "vitest";

import { AnswerSplitter, answerParts, BLOCK_LIMIT, BLOCKS_LIMIT, fitsMarkdown, MARKDOWN_LIMIT, PART_CHARS, planAnswer, STREAMING_BLOCK_LIMIT } from "./answerBlocks";

const texts = (text: string) => planAnswer(text).blocks.map((b) => b.text);

describe("answer blocks", () => {
  it.each([
    { name: "paragraphs", text: "one\nline two\n\n\ntwo\n\nthree", blocks: ["one\nline two", "two", "three"] },
    { name: "a fence with blank lines", text: "a\n\n```\nx\n\n\ny\n```\n\nb", blocks: ["a", "```\nx\n\n\ny\n```", "b"] },
    { name: "a tilde fence closed only by tildes", text: "~~~\n```\n\nz\n~~~\n\nb", blocks: ["~~~\n```\n\nz\n~~~", "b"] },
    { name: "an unclosed fence runs to the end", text: "```js\nx\n\ny", blocks: ["```js\nx\n\ny"] },
    { name: "indented lines after a blank line stay", text: "- item\n\n  more of it\n\n      code\n\nnext", blocks: ["- item\n\n  more of it\n\n      code", "next"] },
    { name: "leading blank lines", text: "\n\n\nhello", blocks: ["hello"] },
    { name: "an indented code line keeps its trailing spaces", text: "para\n\n    code  \n   \n\nnext", blocks: ["para\n\n    code  ", "next"] },
    { name: "the last line keeps its trailing spaces", text: "a  \r\n\r\n\r\nb\t \r\n \r\n", blocks: ["a  ", "b\t "] },
  ])("$name", ({ text, blocks }) => expect(texts(text)).toEqual(blocks));

  it("keeps the earlier blocks of a growing answer and rescans only the last", () => {
    const splitter = new AnswerSplitter();
    const first = splitter.plan("one\n\ntw");
    const second = splitter.plan("one\n\ntwo\n\nthr");
    expect(second.blocks[0]).toBe(first.blocks[0]);
    expect(second.blocks.map((b) => b.text)).toEqual(["one", "two", "thr"]);
    // A text that is not a continuation is planned afresh.
    expect(splitter.plan("other").blocks.map((b) => b.text)).toEqual(["other"]);
  });

  it("shows a long growing last block as plain text until it is complete", () => {
    const long = "x".repeat(STREAMING_BLOCK_LIMIT + 1);
    expect(planAnswer(`a\n\n${long}`).blocks.map((b) => b.markdown)).toEqual([true, true]);
    const splitter = new AnswerSplitter();
    expect(splitter.plan(`a\n\n${long}`, true).blocks.map((b) => b.markdown)).toEqual([true, false]);
    expect(splitter.plan(`a\n\n${long}\n\nb`, true).blocks.map((b) => b.markdown)).toEqual([true, true, true]);
  });

  it("shows text past the Markdown limit as plain text, cut at a block", () => {
    const para = `${"字".repeat(999)}\n\n`;
    const text = para.repeat(Math.ceil(MARKDOWN_LIMIT / para.length) + 5);
    const plan = planAnswer(text);
    const shown = plan.blocks.reduce((n, b) => n + b.text.length, 0);
    expect(shown).toBeLessThanOrEqual(MARKDOWN_LIMIT);
    expect(plan.tail.startsWith("字")).toBe(true);
    expect(plan.blocks.at(-1)!.start + plan.blocks.at(-1)!.text.length + 2).toBe(text.length - plan.tail.length);
  });

  it("shows the blocks past the block limit as plain text", () => {
    const text = "a\n\n".repeat(BLOCKS_LIMIT) + "b\n\nc";
    const plan = planAnswer(text);
    expect(plan.blocks).toHaveLength(BLOCKS_LIMIT);
    expect(plan.tail).toBe("b\n\nc");
  });
});

describe("what the Markdown renderer may take", () => {
  it.each([
    { name: "10 KB of quote marks", text: ">".repeat(10_000) },
    { name: "spaced quote marks", text: "> ".repeat(2_000) + "x" },
    { name: "nested list markers", text: "- ".repeat(1_000) + "x" },
    { name: "quotes inside list items", text: "> 1. ".repeat(500) + "x" },
    { name: "deep indentation", text: Array.from({ length: 60 }, (_, i) => `${" ".repeat(i * 2)}- a`).join("\n") },
    { name: "nested images", text: "![".repeat(2_000) + "a" + "](u)".repeat(2_000) },
    { name: "nested links", text: "[".repeat(200) + "a" + "](u)".repeat(200) },
    { name: "nested emphasis", text: "_a ".repeat(2_000) + "b" + " a_".repeat(2_000) },
    { name: "one block past the size limit", text: "word ".repeat(BLOCK_LIMIT / 5 + 1) },
    { name: "many list items", text: "- x\n".repeat(2_000) },
    { name: "many nested list markers", text: "- - - - x\n".repeat(500) },
    { name: "a table of too many cells", text: "|a".repeat(2_000) + "|\n" + "|-".repeat(2_000) + "|\n" + "|b".repeat(2_000) + "|" },
  ])("plain: $name", ({ text }) => {
    expect(fitsMarkdown(text)).toBe(false);
    expect(planAnswer(text).blocks.every((b) => !b.markdown)).toBe(true);
  });

  it.each([
    { name: "prose with emphasis and links", text: "Some **bold**, _it_, ~~gone~~ and [a link](https://a.b) [[x]].\n" },
    { name: "nested quotes and lists a person writes", text: "> quote\n> > inner\n> - item\n>   - sub\n>     1. deep" },
    { name: "a table", text: "| a | b |\n|---|---|\n" + "| 1 | **2** |\n".repeat(200) },
    { name: "a list of a few hundred items", text: "- item\n  - sub\n".repeat(300) },
    { name: "code full of marks inside a fence", text: "```c\n" + "int **p = a[b[c[d]]];\n".repeat(400) + "```" },
    { name: "escaped brackets", text: "\\[".repeat(500) },
  ])("Markdown: $name", ({ text }) => expect(fitsMarkdown(text)).toBe(true));
});

describe("answer parts", () => {
  it("gathers blocks into parts that keep their text while the answer grows, a plain or a large block on its own", () => {
    const big = "w".repeat(PART_CHARS);
    const splitter = new AnswerSplitter();
    const before = answerParts(splitter.plan(`a\n\nb\n\n${big}\n\nc\n\n${">".repeat(30)}\n\nd`, true), true);
    const after = answerParts(splitter.plan(`a\n\nb\n\n${big}\n\nc\n\n${">".repeat(30)}\n\nd and more\n\ne`, true), true);
    expect(before.map((p) => [p.text.length > 100 ? "big" : p.text, p.markdown])).toEqual([
      ["a\n\nb", true],
      ["big", true],
      ["c", true],
      [">".repeat(30), false],
      ["d", true],
    ]);
    expect(after.slice(0, 4)).toEqual(before.slice(0, 4));
    expect(after[4].text).toBe("d and more\n\ne");
  });
});
