import { describe, expect, it } from "vitest";

import { admittedEndpoint } from "./transport";

describe("the object store's endpoint", () => {
  const cases = [
    { endpoint: "oss-cn-hangzhou.example.com", want: "https://oss-cn-hangzhou.example.com" },
    { endpoint: "https://oss.example.com/", want: "https://oss.example.com" },
    { endpoint: "http://127.0.0.1:5100", want: "http://127.0.0.1:5100" },
    { endpoint: "http://[::1]:5100/", want: "http://[::1]:5100" },
    // The kit would ask for "<bucket>.localhost", which may go out to DNS.
    { endpoint: "http://localhost:5100/", want: null },
    { endpoint: "http://LOCALHOST", want: null },
    { endpoint: "http://oss.example.com", want: null },
    { endpoint: "http://127.0.0.1.example.com", want: null },
    { endpoint: "http://127.0.0.1@example.com", want: null },
    { endpoint: "ftp://oss.example.com", want: null },
    { endpoint: " ", want: null },
  ];
  for (const c of cases) it(`${JSON.stringify(c.endpoint)} gives ${c.want}`, () => expect(admittedEndpoint(c.endpoint)).toBe(c.want));
});
