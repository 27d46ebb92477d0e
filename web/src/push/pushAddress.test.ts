import { describe, expect, it } from "vitest";

import { admittedPushUrl, pushAddress } from "./pushAddress";

describe("the push address", () => {
  it("appends the configuration and the user id as given", () =>
    expect(pushAddress({ url: "wss://push.test/ws", appKey: "k", deviceId: "d", timestamp: "17", sign: "S" }, "u1")).toBe(
      "wss://push.test/ws?appkey=k&deviceid=d&timestamp=17&sign=S&userid=u1",
    ));

  const cases = [
    { url: "wss://push.test/ws?appkey=k", ok: true },
    { url: "WSS://push.test/ws", ok: true },
    { url: "ws://127.0.0.1:8080/ws?userid=u", ok: true },
    { url: "ws://localhost/ws", ok: true },
    { url: "ws://[::1]:9/ws", ok: true },
    { url: "ws://push.test/ws?userid=u", ok: false },
    { url: "ws://127.0.0.1.evil.test/ws", ok: false },
    { url: "ws://localhost.evil.test/ws", ok: false },
    { url: "ws://127.0.0.1@evil.test/ws", ok: false },
    { url: "http://127.0.0.1/ws", ok: false },
  ];
  for (const c of cases) it(`${c.url} is ${c.ok ? "opened" : "refused"}`, () => expect(admittedPushUrl(c.url)).toBe(c.ok));
});
