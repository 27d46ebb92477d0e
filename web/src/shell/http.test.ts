import { describe, expect, it } from "vitest";

import { splitBodyChunk } from "./http";

describe("the shell body reader's flag byte", () => {
  const cases = [
    { name: "flag 1 ends the body and drops the rest", chunk: [104, 105, 1], done: true },
    { name: "a lone flag 1 ends the body", chunk: [1], done: true },
    { name: "an empty answer ends the body", chunk: [], done: true },
    { name: "flag 0 carries a piece", chunk: [104, 105, 0], done: false, piece: [104, 105] },
    { name: "a 1 inside the piece is data", chunk: [1, 1, 0], done: false, piece: [1, 1] },
    { name: "any other flag carries a piece", chunk: [7, 2], done: false, piece: [7] },
    { name: "a lone flag 0 is an empty piece", chunk: [0], done: false, piece: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = splitBodyChunk(Uint8Array.from(c.chunk));
      expect(got.done).toBe(c.done);
      if (!got.done) expect(Array.from(got.piece)).toEqual(c.piece);
    });
  }
});
