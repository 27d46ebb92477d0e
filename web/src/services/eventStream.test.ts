import { describe, expect, it } from "vitest";

import { LineSplitter, parseDataLine } from "./eventStream";

describe("event stream lines", () => {
  it("keeps the unfinished tail for the next chunk", () => {
    const lines = new LineSplitter();
    expect(lines.push('data: {"a"')).toEqual([]);
    expect(lines.push(':1}\ndata: x\nda')).toEqual(['data: {"a":1}', "data: x"]);
    expect(lines.rest).toBe("da");
    expect(lines.push("ta\n")).toEqual(["data"]);
  });

  it("drops a line that outgrows its limit, and says so", () => {
    const lines = new LineSplitter(8);
    expect(lines.push("12345678")).toEqual([]);
    expect(lines.overflowed).toBe(false);
    expect(lines.push("9")).toEqual([]);
    expect({ rest: lines.rest, overflowed: lines.overflowed }).toEqual({ rest: "", overflowed: true });
  });

  it("takes only a JSON object after data:", () => {
    expect(parseDataLine('  data:  {"a":1}  ')).toEqual({ a: 1 });
    for (const line of ["data: 1", "data: null", "data: [1]", "data: [DONE]", "data:", "data: {", "info: {}", ""]) {
      expect(parseDataLine(line), line).toBeNull();
    }
  });
});
