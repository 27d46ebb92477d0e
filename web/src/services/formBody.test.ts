import { describe, expect, it } from "vitest";

import { formBody } from "./formBody";

const fixedRandom = (n: number) => Uint8Array.from({ length: n }, (_, i) => i);
const BOUNDARY = "----KestroFormBoundary0123456789ABCDEF";
const text = (bytes: Uint8Array) => new TextDecoder("latin1").decode(bytes);

describe("a form body built byte for byte", () => {
  it("encodes fields and files as a browser encodes a form", async () => {
    const image = new File([Uint8Array.from([0x89, 0x50, 0x00, 0xff, 0x0d, 0x0a])], 'a "chart".png', { type: "image/png" });
    const built = await formBody(
      [
        ["file", image],
        ["type", "image"],
        ['odd "name"\n', "line one\nline two\rthree"],
        ["blob", new Blob(["x"])],
      ],
      fixedRandom,
    );
    expect(built.contentType).toBe(`multipart/form-data; boundary=${BOUNDARY}`);
    expect(text(built.bytes)).toBe(
      `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="a %22chart%22.png"\r\nContent-Type: image/png\r\n\r\n` +
        "\x89P\x00\xff\r\n\r\n" +
        `--${BOUNDARY}\r\nContent-Disposition: form-data; name="type"\r\n\r\nimage\r\n` +
        `--${BOUNDARY}\r\nContent-Disposition: form-data; name="odd %22name%22%0D%0A"\r\n\r\nline one\r\nline two\r\nthree\r\n` +
        `--${BOUNDARY}\r\nContent-Disposition: form-data; name="blob"; filename="blob"\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n` +
        `--${BOUNDARY}--\r\n`,
    );
  });

  it("is read back by a standard form parser, the file's bytes whole", async () => {
    const bytes = Uint8Array.from({ length: 70_000 }, (_, i) => (i * 97 + 13) & 0xff);
    const built = await formBody([
      ["file", new File([bytes], "shot.jpg", { type: "image/jpeg" })],
      ["sourceFrom", "we_chat"],
    ]);
    const form = await new Response(built.bytes, { headers: { "content-type": built.contentType } }).formData();
    const file = form.get("file") as File;
    expect([file.name, file.type, form.get("sourceFrom")]).toEqual(["shot.jpg", "image/jpeg", "we_chat"]);
    expect(new Uint8Array(await file.arrayBuffer())).toEqual(bytes);
  });
});
