import { describe, expect, it } from "vitest";

import { officeSessionId, readOfficeMessage, widening } from "./officeRules";

describe("the office window width", () => {
  const cases = [
    { inner: { width: 1000, height: 800 }, scale: 1, after: { width: 1242, height: 800 } },
    { inner: { width: 2000, height: 1600 }, scale: 2, after: { width: 1242, height: 800 } },
    { inner: { width: 1242, height: 800 }, scale: 1, after: null },
    { inner: { width: 2600, height: 1600 }, scale: 2, after: null },
    { inner: { width: 1000, height: 700 }, scale: 0, after: { width: 1242, height: 700 } },
  ];
  for (const c of cases)
    it(`${c.inner.width}x${c.inner.height} at ${c.scale}`, () => {
      const w = widening(c.inner, c.scale);
      expect(w?.after ?? null).toEqual(c.after);
      if (w) expect(w.before).toEqual({ width: c.inner.width / (c.scale || 1), height: c.inner.height / (c.scale || 1) });
    });
});

describe("the office session", () => {
  it("is named by the local date", () => {
    // Local midnight just past: in any zone west of UTC this is still the previous day in UTC.
    expect(officeSessionId(new Date(2026, 0, 5, 0, 30))).toBe("office:20260105");
    expect(officeSessionId(new Date(2026, 11, 31, 23, 59))).toBe("office:20261231");
  });
});

describe("messages posted to the home page", () => {
  const frame = { name: "office frame" };
  const origin = "kestro://localhost";
  const cases = [
    { name: "a status call", source: frame, origin, data: { _officeIpcCall: true, _id: 3, cmd: "set_office_status", args: { state: "war" } }, kind: "call" },
    { name: "a call without args", source: frame, origin, data: { _officeIpcCall: true, _id: 4, cmd: "set_office_status" }, kind: "call" },
    { name: "another command", source: frame, origin, data: { _officeIpcCall: true, _id: 5, cmd: "exit_app", args: {} }, kind: "refused" },
    { name: "a session refresh", source: frame, origin, data: { _officeSessionRefresh: true }, kind: "session-refresh" },
    { name: "another window", source: { name: "other" }, origin, data: { _officeIpcCall: true, _id: 6, cmd: "set_office_status" }, kind: "ignored" },
    { name: "another origin", source: frame, origin: "http://evil.test", data: { _officeSessionRefresh: true }, kind: "ignored" },
    { name: "no frame shown", source: null, origin, data: { _officeSessionRefresh: true }, kind: "ignored" },
    { name: "other data", source: frame, origin, data: "hello", kind: "ignored" },
  ];
  for (const c of cases)
    it(c.name, () => {
      const frameNow = c.name === "no frame shown" ? null : frame;
      expect(readOfficeMessage({ source: c.source, origin: c.origin, data: c.data }, frameNow, origin).kind).toBe(c.kind);
    });

  it("hands the call's id and args on; absent args are an empty object", () => {
    expect(readOfficeMessage({ source: frame, origin, data: { _officeIpcCall: true, _id: 4, cmd: "set_office_status" } }, frame, origin)).toEqual({
      kind: "call",
      id: 4,
      cmd: "set_office_status",
      args: {},
    });
  });
});
