// The whole X screen as a person sees it: every window where it stands,
// cut off where it leaves the screen. A WebDriver screenshot shows a
// window's page whole wherever the window is; this shows what is on screen.
import { execFileSync } from "node:child_process";

import { encodePng } from "./png.mjs";

/**
 * The root window of $DISPLAY (read with xwd, 24 or 32 bits per pixel):
 * {width, height, pixel(x, y) -> [r, g, b], png()}.
 */
export function captureScreen() {
  const xwd = execFileSync("xwd", ["-root", "-silent"], { maxBuffer: 256 * 1024 * 1024 });
  const field = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, , format, , width, height] = [0, 1, 2, 3, 4, 5].map(field);
  const byteOrder = field(7);
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const masks = [field(14), field(15), field(16)];
  const colours = field(19);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) throw new Error(`unsupported xwd picture (format ${format}, ${bitsPerPixel} bits)`);
  const start = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  const shift = (mask) => 31 - Math.clz32(mask) - 7;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * bytes;
      let v = 0;
      for (let b = 0; b < bytes; b++) v |= xwd[at + (byteOrder === 0 ? b : bytes - 1 - b)] << (8 * b);
      v >>>= 0;
      masks.forEach((mask, i) => {
        const s = shift(mask);
        rgb[(y * width + x) * 3 + i] = s >= 0 ? (v & mask) >>> s : (v & mask) << -s;
      });
    }
  return {
    width,
    height,
    pixel: (x, y) => [...rgb.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)],
    png: () => encodePng(width, height, rgb),
  };
}

/**
 * How many colours other than the black behind every window the part of
 * `rect` ({x, y, width, height}, pixels) that lies on the screen shows; 0 off it.
 */
export function coloursIn(screen, rect) {
  const seen = new Set();
  const x0 = Math.max(0, Math.floor(rect.x));
  const y0 = Math.max(0, Math.floor(rect.y));
  const x1 = Math.min(screen.width, Math.ceil(rect.x + rect.width));
  const y1 = Math.min(screen.height, Math.ceil(rect.y + rect.height));
  for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) seen.add(screen.pixel(x, y).join(","));
  seen.delete("0,0,0");
  return seen.size;
}
