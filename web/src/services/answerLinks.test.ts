import { describe, expect, it } from "vitest";

import { isAllowedImage, isAllowedLink, isInlineImage, isRemoteImage } from "./answerLinks";

describe("the addresses an answer may carry", () => {
  it("links only to web and mail addresses", () => {
    const cases: [string, boolean][] = [
      ["https://example.com/a", true],
      ["http://example.com/a", true],
      ["HTTPS://EXAMPLE.COM", true],
      ["  https://example.com/padded  ", true],
      ["mailto:x@example.com", true],
      ["javascript:alert(1)", false],
      [" JavaScript:alert(1)", false],
      ["data:text/html,<script>1</script>", false],
      ["file:///etc/passwd", false],
      ["kestro://localhost/home.html", false],
      ["/office.html", false],
      ["//example.com/a", false],
      ["", false],
    ];
    for (const [href, allowed] of cases) expect(isAllowedLink(href), href).toBe(allowed);
  });

  it("shows raster data pictures at once, web pictures on request and nothing else", () => {
    const cases: { src: string; inline: boolean; remote: boolean }[] = [
      { src: "data:image/png;base64,iVBORw0KGgo=", inline: true, remote: false },
      { src: "data:image/jpeg;base64,AAAA", inline: true, remote: false },
      { src: "data:image/jpg;base64,AAAA", inline: true, remote: false },
      { src: " DATA:IMAGE/GIF;base64,AAAA", inline: true, remote: false },
      { src: "data:image/webp;base64,AAAA", inline: true, remote: false },
      { src: "data:image/svg+xml;base64,PHN2Zz4=", inline: false, remote: false },
      { src: "data:image/png,raw", inline: false, remote: false },
      { src: "data:text/html;base64,AAAA", inline: false, remote: false },
      { src: "https://example.com/pixel.gif?data=secret", inline: false, remote: true },
      { src: "http://example.com/p.png", inline: false, remote: true },
      { src: "file:///home/u/p.png", inline: false, remote: false },
      { src: "javascript:alert(1)", inline: false, remote: false },
      { src: "kestro://localhost/office/imperial-submit.png", inline: false, remote: false },
      { src: "p.png", inline: false, remote: false },
    ];
    for (const c of cases) {
      expect([isInlineImage(c.src), isRemoteImage(c.src), isAllowedImage(c.src)], c.src).toEqual([c.inline, c.remote, c.inline || c.remote]);
    }
  });
});
