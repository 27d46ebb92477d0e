// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";

import { PLAIN_PIECE_CHARS, PlainText, plainPieces } from "./PlainText";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const lines = (n: number, width = 60) => Array.from({ length: n }, (_, i) => `${i}`.padEnd(width, "x")).join("\n");

describe("a long plain text in pieces", () => {
  it("cuts after line breaks, loses nothing, and keeps its cuts as the text grows", () => {
    const cases: { name: string; text: string; pieces: number }[] = [
      { name: "short", text: "a\nb", pieces: 1 },
      { name: "one long line", text: "x".repeat(PLAIN_PIECE_CHARS * 3), pieces: 1 },
      { name: "many lines", text: lines(400), pieces: 6 },
      { name: "blank lines at a cut", text: lines(100) + "\n\n\n" + lines(100), pieces: 3 },
      { name: "a line break at the end", text: lines(200) + "\n", pieces: 3 },
    ];
    for (const c of cases) {
      const pieces = plainPieces(c.text);
      expect(pieces.join(""), c.name).toBe(c.text);
      expect(pieces.length, c.name).toBe(c.pieces);
      for (const p of pieces.slice(0, -1)) {
        expect(p.endsWith("\n"), c.name).toBe(true);
        expect(p.length, c.name).toBeGreaterThan(PLAIN_PIECE_CHARS);
      }
    }
    const whole = lines(600);
    let before = plainPieces("");
    for (let end = 0; end <= whole.length; end += 997) {
      const now = plainPieces(whole.slice(0, end));
      expect(now.slice(0, before.length - 1)).toEqual(before.slice(0, -1));
      before = now;
    }
  });

  it("shows the same text whole or in pieces, and redraws only the piece that grew", async () => {
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    const text = lines(300);
    await act(async () => root.render(createElement(PlainText, { text })));
    expect(host.textContent).toBe(text);
    const first = host.querySelector(".agent-plain > div")!.firstChild;
    await act(async () => root.render(createElement(PlainText, { text: `${text}\nmore` })));
    expect(host.textContent).toBe(`${text}\nmore`);
    expect(host.querySelector(".agent-plain > div")!.firstChild).toBe(first);
    act(() => root.unmount());
    host.remove();
  });
});
