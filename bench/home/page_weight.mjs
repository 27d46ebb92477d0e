// What a page loads before its first paint: the entry script, the modules it
// preloads and its style sheets, as named by the built HTML page, each
// compressed with brotli at the quality a web server would send it.
//
//   node bench/home/page_weight.mjs <built pages folder> [page.html]
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const brotli = (bytes) =>
  zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

/** The files the page names in its head, with their raw and compressed sizes. */
export function entryWeight(dist, page = "home.html") {
  const html = fs.readFileSync(path.join(dist, page), "utf8");
  const names = new Set();
  for (const m of html.matchAll(/<(?:script|link)\b[^>]*>/g)) {
    const tag = m[0];
    const ref = /\b(?:src|href)="([^"]+)"/.exec(tag)?.[1];
    if (!ref || /^[a-z]+:/i.test(ref)) continue;
    if (tag.startsWith("<link") && !/rel="(?:modulepreload|stylesheet)"/.test(tag)) continue;
    names.add(ref.replace(/^\//, ""));
  }
  const files = [...names].map((name) => {
    const bytes = fs.readFileSync(path.join(dist, name));
    return { name, raw: bytes.length, brotli: brotli(bytes) };
  });
  const all = fs.readdirSync(path.join(dist, "assets")).filter((f) => /\.(js|css)$/.test(f));
  const later = all.filter((f) => !names.has(`assets/${f}`));
  return {
    files,
    raw: files.reduce((s, f) => s + f.raw, 0),
    brotli: files.reduce((s, f) => s + f.brotli, 0),
    laterChunks: later.length,
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dist = process.argv[2];
  const w = entryWeight(dist, process.argv[3] ?? "home.html");
  for (const f of w.files) console.log(`  ${f.name.padEnd(48)} ${(f.raw / 1024).toFixed(1).padStart(8)} KB  brotli ${(f.brotli / 1024).toFixed(1).padStart(7)} KB`);
  console.log(`  total ${(w.raw / 1024).toFixed(1)} KB, brotli ${(w.brotli / 1024).toFixed(1)} KB; ${w.laterChunks} chunks load later`);
}
