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

describe("the office widening on a small screen", () => {
  const area = (x: number, y: number, width: number, height: number) => ({ position: { x, y }, size: { width, height } });
  const cases = [
    { name: "room for the whole office: as before", inner: [1000, 800], scale: 1, at: [460, 140], workArea: area(0, 0, 1920, 1080), after: [1242, 800], moveTo: undefined },
    { name: "1366 wide: the full width, moved left to stay inside", inner: [1000, 728], scale: 1, at: [183, 20], workArea: area(0, 0, 1366, 768), after: [1242, 728], moveTo: [124, 20] },
    { name: "1024 wide: stops at the work area's width", inner: [1000, 560], scale: 1, at: [12, 20], workArea: area(0, 0, 1024, 600), after: [1024, 560], moveTo: [0, 20] },
    { name: "as wide as the work area already", inner: [1024, 560], scale: 1, at: [0, 20], workArea: area(0, 0, 1024, 600), after: null, moveTo: undefined },
    { name: "a second monitor with a dock on its left", inner: [1000, 728], scale: 1, at: [2103, 36], workArea: area(1984, 32, 1302, 736), after: [1242, 728], moveTo: [2044, 36] },
    { name: "scale 2: logical widths, physical places", inner: [2000, 1456], scale: 2, at: [280, 72], workArea: area(0, 64, 2560, 1536), after: [1242, 728], moveTo: [76, 72] },
    { name: "no work area known: as before", inner: [1000, 800], scale: 1, at: [12, 0], workArea: null, after: [1242, 800], moveTo: undefined },
    { name: "place unknown (Wayland), 1366 wide: shown anew at the full width", inner: [1000, 648], scale: 1, at: null, workArea: area(0, 0, 1366, 768), after: [1242, 648], moveTo: undefined, remap: true },
    { name: "place unknown, 1024 wide: shown anew at the width that fits", inner: [944, 520], scale: 1, at: null, workArea: area(0, 0, 1024, 600), after: [1024, 520], moveTo: undefined, remap: true },
    { name: "place unknown, wide enough already: left alone", inner: [1300, 648], scale: 1, at: null, workArea: area(0, 0, 1920, 1080), after: null, moveTo: undefined },
  ];
  for (const c of cases)
    it(c.name, () => {
      const position = c.at ? { x: c.at[0], y: c.at[1] } : null;
      const w = widening({ width: c.inner[0], height: c.inner[1] }, c.scale, { position, workArea: c.workArea });
      expect(w ? [w.after.width, w.after.height] : null).toEqual(c.after);
      expect(w?.moveTo ? [w.moveTo.x, w.moveTo.y] : undefined).toEqual(c.moveTo);
      expect(w?.remap ?? false).toBe(c.remap ?? false);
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
    { name: "the office server's state", source: frame, origin, data: { _officeIpcCall: true, _id: 7, cmd: "get_office_server_state" }, kind: "call" },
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
