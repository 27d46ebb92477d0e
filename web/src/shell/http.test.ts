import { afterEach, describe, expect, it } from "vitest";

import { bodyOnWire } from "./bytes";
import type { KestroGlobal } from "./global";
import { shellFetch, splitBodyChunk } from "./http";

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

describe("a request body on its way to the shell", () => {
  const utf8 = (text: string) => new TextEncoder().encode(text);
  const cases = [
    { name: "none for an empty body", bytes: new Uint8Array(), wire: null },
    { name: "JSON goes as its text", bytes: utf8('[{"question":"奏"}]'), wire: '[{"question":"奏"}]' },
    { name: "a leading byte order mark stays", bytes: Uint8Array.from([0xef, 0xbb, 0xbf, 0x61]), wire: "\ufeffa" },
    { name: "bytes that are not UTF-8 go in Base64", bytes: Uint8Array.from([0x61, 0xff, 0x00]), wire: { base64: "Yf8A" } },
    { name: "a cut-off character goes in Base64", bytes: utf8("奏").subarray(0, 2), wire: { base64: "5aU=" } },
  ];
  for (const c of cases) it(c.name, () => expect(bodyOnWire(c.bytes)).toEqual(c.wire));
  it("an image's bytes come back whole from their Base64", () => {
    const bytes = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 131 + 7) & 0xff);
    const wire = bodyOnWire(bytes) as { base64: string };
    expect(Uint8Array.from(Buffer.from(wire.base64, "base64"))).toEqual(bytes);
  });
});

describe("a shell fetch aborted", () => {
  const host = globalThis as { window?: { __KESTRO__?: KestroGlobal } };
  afterEach(() => delete host.window);

  // A shell whose "fetch" answers after `beforeAnswer` ran; "fetch_send" waits
  // until the request is cancelled, then rejects as the shell does.
  function installShell(beforeAnswer: () => void) {
    const calls: string[] = [];
    let cancel = () => {};
    const cancelled = new Promise<void>((r) => (cancel = r));
    const invoke = async (cmd: string) => {
      calls.push(cmd);
      if (cmd === "plugin:http|fetch") {
        beforeAnswer();
        return 7;
      }
      if (cmd === "plugin:http|fetch_cancel") cancel();
      if (cmd === "plugin:http|fetch_send") {
        await cancelled;
        throw "Request cancelled";
      }
      return null;
    };
    host.window = { __KESTRO__: { core: { invoke } } as unknown as KestroGlobal };
    return calls;
  }

  it("while its request was being set up is cancelled, not left waiting for the answer", async () => {
    const controller = new AbortController();
    const calls = installShell(() => controller.abort());
    await expect(shellFetch("http://127.0.0.1:19000/status", { signal: controller.signal })).rejects.toBe("Request cancelled");
    expect(calls).toContain("plugin:http|fetch_cancel");
  });
});
