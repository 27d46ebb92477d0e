import { describe, expect, it } from "vitest";

import { firstSighting } from "./forward";

describe("a channel message heard under both event names", () => {
  it("goes out once per id; messages without an id always go; old ids are forgotten", () => {
    const seen: string[] = [];
    const ids = ["a", "a", "b", null, null, "c", "a"];
    expect(ids.map((id) => firstSighting(id, seen, 2))).toEqual([true, false, true, true, true, true, true]);
  });
});
