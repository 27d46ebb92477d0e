import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";

import { makeNonce, nonceAlphabet, NONCE_LENGTH, signRequest, signedPayload } from "./signing";

const md5Upper = (text: string) => createHash("md5").update(text, "utf8").digest("hex").toUpperCase();
const KEY = "K7m2Qx9Lp4Vt8Nw3";

describe("the signed payload and signature", () => {
  const cases = [
    { name: "GET without a query", method: "GET", url: "https://c.test/kestro-agi/userApi/v1/userInfo", body: undefined, payload: "" },
    {
      name: "GET with a query",
      method: "GET",
      url: "https://c.test/kestro-agi/loginApi/v1/we/chat/mp/qrcode/status?sessionKey=a%20b&x=1",
      body: undefined,
      payload: "sessionKey=a%20b&x=1",
    },
    { name: "POST with an object body", method: "POST", url: "https://c.test/p?q=1", body: { mobile: "13800000000" }, payload: "[object Object]" },
    { name: "POST with an empty object", method: "POST", url: "https://c.test/p", body: {}, payload: "[object Object]" },
    { name: "POST with a text body", method: "POST", url: "https://c.test/p", body: "raw", payload: "raw" },
    { name: "POST without a body", method: "POST", url: "https://c.test/p", body: undefined, payload: "" },
    { name: "PUT", method: "PUT", url: "https://c.test/p?q=1", body: { a: 1 }, payload: "" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(signedPayload(c.method, c.url, c.body)).toBe(c.payload);
      const signed = signRequest(c.method, c.url, c.body, KEY, () => 1_700_000_000_999, () => "n".repeat(21));
      expect(signed.timestamp).toBe("1700000000");
      expect(signed.sign).toBe(md5Upper(`1700000000${c.payload}${"n".repeat(21)}${KEY}`));
      expect(signed.sign).toMatch(/^[0-9A-F]{32}$/);
    });
  }

  it("signs non-ASCII text as UTF-8", () => {
    const s = signRequest("POST", "u", "短信", KEY, () => 0, () => "x");
    expect(s.sign).toBe(md5Upper(`0短信x${KEY}`));
  });
});

describe("the nonce", () => {
  it("uses 64 distinct URL-safe characters", () => {
    expect(new Set(nonceAlphabet).size).toBe(64);
    expect(nonceAlphabet).toMatch(/^[A-Za-z0-9_-]{64}$/);
  });
  it("takes the low six bits of each random byte", () => {
    const bytes = Uint8Array.from({ length: NONCE_LENGTH }, (_, i) => [0, 64, 128, 192, 63, 255][i % 6]);
    const nonce = makeNonce(() => bytes);
    expect(nonce).toHaveLength(21);
    for (let i = 0; i < NONCE_LENGTH; i++) expect(nonce[i]).toBe(nonceAlphabet[bytes[i] & 63]);
    expect(nonce[0]).toBe(nonce[1]);
  });
  it("is drawn from secure randomness by default", () => {
    const a = makeNonce();
    expect(a).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(makeNonce()).not.toBe(a);
  });
});
