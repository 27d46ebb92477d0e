import { describe, expect, it } from "vitest";

import { reconnectDelay } from "./reconnect";

describe("the push connection's retry delays", () => {
  const cases = [
    { attempt: 0, ms: 1_000 },
    { attempt: 1, ms: 2_000 },
    { attempt: 2, ms: 4_000 },
    { attempt: 9, ms: 512_000 },
    { attempt: 10, ms: 512_000 },
    { attempt: 40, ms: 512_000 },
  ];
  for (const c of cases) it(`attempt ${c.attempt + 1} waits ${c.ms} ms`, () => expect(reconnectDelay(c.attempt)).toBe(c.ms));
});
