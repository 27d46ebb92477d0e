// Build step of the office view: its library scripts copied from the npm
// packages under "/office/vendor/", and its pixel font subset from Debian's
// GNU Unifont under "/office/fonts/" with the font's licence beside it.
// Nothing of this is committed or fetched when the page runs.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const web = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(web, "node_modules");

// [package, its pinned version, file in the package, name under /office/vendor/, change made to it]
const vendor: [string, string, string, string, (script: Buffer) => Buffer][] = [
  ["phaser", "3.80.1", "dist/phaser.min.js", "phaser-3.80.1.min.js", withModulesHanded],
  ["dompurify", "3.5.1", "dist/purify.min.js", "purify.min.js", (script) => script],
];

/**
 * The engine's bundle as it is, but for its last step: where the page has
 * set `__officeEngineParts`, the bundle hands it its modules and its
 * require instead of evaluating them all at once. The page's warm-up does
 * so in a frame it throws away, a few modules a task, so that the browser
 * has compiled them all before the page loads the bundle for itself and
 * the first load of the office holds the window for no long task.
 */
export function withModulesHanded(script: Buffer): Buffer {
  const text = script.toString("utf8");
  const head = /^!function\(t,e\)\{.*?\}\(this,\(\(\)=>\(\(\)=>\{var (\w+)=\{/s.exec(text);
  const tail = /,(\w+)\((\d+)\)\}\)\(\)\)\);?\s*$/.exec(text);
  if (!head || !tail) throw new Error("office view: the engine's bundle does not end as expected; its staged load needs a look");
  const [, modules] = head;
  const [whole, require, entry] = tail;
  const handed = `,globalThis.__officeEngineParts?(globalThis.__officeEngineParts(${modules},${require}),void 0):${require}(${entry})})()));`;
  return Buffer.from(text.slice(0, text.length - whole.length) + handed, "utf8");
}

const unifont = "/usr/share/fonts/opentype/unifont/unifont.otf";
const unifontCopyright = "/usr/share/doc/fonts-unifont/copyright";
const gpl2 = "/usr/share/common-licenses/GPL-2";
const fontScript = path.join(web, "..", "tools", "office_font.py");
export const officeFontFile = "office/fonts/ark-pixel-12px-proportional-zh_cn.ttf.woff2";

function vendorScript(pkg: string, version: string, file: string): Buffer {
  const manifest = JSON.parse(fs.readFileSync(path.join(modules, pkg, "package.json"), "utf8")) as { version: string };
  if (manifest.version !== version)
    throw new Error(`office view: ${pkg} ${manifest.version} is installed, the page needs ${version} (run npm ci)`);
  return fs.readFileSync(path.join(modules, pkg, file));
}

// Every character of the page's own sources: what it shows is among them.
function pageTexts(): string {
  const files = [path.join(web, "office.html")];
  const dir = path.join(web, "src", "office");
  for (const name of fs.readdirSync(dir).sort())
    if (name.endsWith(".ts") && !name.endsWith(".test.ts")) files.push(path.join(dir, name));
  const chars = new Set<string>();
  for (const f of files) for (const c of fs.readFileSync(f, "utf8")) if (c.codePointAt(0)! > 0x7f) chars.add(c);
  return [...chars].sort().join("");
}

// The subset takes a few seconds; it is kept under node_modules/.cache keyed
// by everything that goes into it.
function pixelFont(): Buffer {
  for (const needed of [unifont, "/usr/bin/python3"])
    if (!fs.existsSync(needed))
      throw new Error(`office view: ${needed} is missing (scripts/setup.sh installs fonts-unifont and python3-fonttools)`);
  const texts = pageTexts();
  const key = createHash("sha256")
    .update(texts)
    .update(fs.readFileSync(fontScript))
    .update(String(fs.statSync(unifont).size))
    .digest("hex")
    .slice(0, 16);
  const cacheDir = path.join(modules, ".cache", "office-font");
  const cached = path.join(cacheDir, `${key}.woff2`);
  if (!fs.existsSync(cached)) {
    fs.mkdirSync(cacheDir, { recursive: true });
    const textFile = path.join(cacheDir, `${key}.txt`);
    fs.writeFileSync(textFile, texts);
    const partial = `${cached}.part`;
    execFileSync("/usr/bin/python3", [fontScript, "--font", unifont, "--text", textFile, "--out", partial], {
      stdio: ["ignore", "inherit", "inherit"],
    });
    fs.renameSync(partial, cached);
  }
  return fs.readFileSync(cached);
}

function fontLicence(): string {
  const parts = [
    "The office view's pixel font is a subset of GNU Unifont, as Debian's fonts-unifont package ships it.",
    "Its copyright and licence, from that package:",
    "",
    fs.readFileSync(unifontCopyright, "utf8"),
  ];
  if (fs.existsSync(gpl2)) parts.push("", fs.readFileSync(gpl2, "utf8"));
  return parts.join("\n");
}

export function officeAssets(): Plugin {
  return {
    name: "kestro-office-assets",
    apply: "build",
    generateBundle() {
      for (const [pkg, version, file, name, change] of vendor)
        this.emitFile({ type: "asset", fileName: `office/vendor/${name}`, source: change(vendorScript(pkg, version, file)) });
      this.emitFile({ type: "asset", fileName: officeFontFile, source: pixelFont() });
      this.emitFile({ type: "asset", fileName: "office/fonts/COPYING.txt", source: fontLicence() });
    },
  };
}
