import { describe, expect, it } from "vitest";

import {
  localFileName,
  mimeOf,
  needsBom,
  objectKey,
  publicUrl,
  refusedPath,
  rootPaths,
  toolFileItems,
  withRealPaths,
  type SendableRoots,
} from "./fileRules";
import { needsShrinking, scaledSize, shrunkName } from "./shrinkPlan";

describe("items of a send_file_to_user output", () => {
  it("takes images and files with a source, paths without file://", () => {
    const output = JSON.stringify([
      { type: "image", source: { url: "file:///tmp/a.dat" } },
      { type: "file", source: { url: "/home/u/Documents/r.PNG" } },
      { type: "file", source: { url: "file:///home/u/Documents/r.csv" } },
      { type: "text", text: "hi" },
      { type: "file", source: {} },
    ]);
    expect(toolFileItems(output)).toEqual([
      { kind: "image", path: "/tmp/a.dat" },
      { kind: "image", path: "/home/u/Documents/r.PNG" },
      { kind: "file", path: "/home/u/Documents/r.csv" },
    ]);
  });
  it("refuses an output that is not a list", () => expect(() => toolFileItems('{"type":"file"}')).toThrow());
});

describe("local file names and types", () => {
  const cases = [
    { path: "/a/b/report.CSV", mime: "text/csv", name: "report.CSV", bom: true },
    { path: "C:\\x\\data.json", mime: "application/json", name: "data.json", bom: true },
    { path: "/a/deck.pptx", mime: "application/vnd.openxmlformats-officedocument.presentationml.presentation", name: "deck.pptx", bom: false },
    { path: "/a/noext", mime: "application/octet-stream", name: "noext", bom: false },
    { path: "/a/dir/", mime: "application/octet-stream", name: "image.", bom: false },
  ];
  for (const c of cases)
    it(c.path, () => {
      expect(mimeOf(c.path)).toBe(c.mime);
      expect(localFileName(c.path)).toBe(c.name);
      expect(needsBom(c.mime)).toBe(c.bom);
    });
});

describe("object keys and public addresses", () => {
  const keys = [
    { name: "r.tar.gz", want: "up/x.gz" },
    { name: "noext", want: "up/x." },
    { name: "odd.ex-t", want: "up/x." },
  ];
  for (const k of keys) it(`key of ${k.name}`, () => expect(objectKey("up/x", k.name)).toBe(k.want));
  const urls = [
    { url: "http://127.0.0.1:5/oss/k.csv", domain: "", want: "http://127.0.0.1:5/oss/k.csv" },
    { url: "https://b.oss.example/k.csv", domain: "files.example", want: "https://files.example/k.csv" },
    { url: "https://b.oss.example/k.csv", domain: "http://cdn.example/", want: "http://cdn.example/k.csv" },
  ];
  for (const u of urls) it(`address under "${u.domain}"`, () => expect(publicUrl(u.url, u.domain)).toBe(u.want));
});

describe("which files the agent may send out", () => {
  const base = { home: "/home/u", gateway: "/home/u/.dezavavi", appData: "/home/u/.local/share/com.kestro.ai", temp: ["/tmp"] };
  const workspaces = { usual: "/home/u/.dezavavi/workspace", home: "/home/u", root: "/", gateway: "/home/u/.dezavavi/" };
  type Workspace = keyof typeof workspaces;
  const cases: { path: string; ok: boolean; in?: Workspace[] }[] = [
    { path: "/home/u/.dezavavi/workspace/out/r.csv", ok: true, in: ["usual"] },
    { path: "/home/u/.dezavavi/workspace/out/r.csv", ok: false, in: ["home", "root", "gateway"] },
    { path: "/home/u/.dezavavi/workspace/.env", ok: false },
    { path: "/tmp/chart.png", ok: true },
    { path: "/tmp/.hidden/chart.png", ok: false },
    { path: "/home/u/Downloads/a.pdf", ok: true },
    { path: "/home/u/Pictures/p/q.jpg", ok: true },
    // A workspace of the home folder or "/" opens nothing.
    { path: "/home/u/notes.txt", ok: false },
    { path: "/etc/hosts", ok: false },
    // The refusals win over every root.
    { path: "/home/u/.ssh/id_ed25519", ok: false },
    { path: "/home/u/Documents/.secret/x.txt", ok: false },
    { path: "/home/u/.dezavavi/dezavavi.json", ok: false },
    { path: "/home/u/.local/share/com.kestro.ai/store.json", ok: false },
    { path: "/home/u/Downloads/../.ssh/id_rsa", ok: false },
    { path: "relative/a.txt", ok: false },
    { path: "/home/u/DownloadsX/a.txt", ok: false, in: ["usual", "gateway"] },
  ];
  for (const c of cases)
    for (const w of c.in ?? (Object.keys(workspaces) as Workspace[]))
      it(`${c.path} ${c.ok ? "is sent" : "is refused"} with the workspace ${workspaces[w]}`, () =>
        expect(refusedPath(c.path, rootPaths({ ...base, workspace: workspaces[w] })) === null).toBe(c.ok));
});

describe("which files the agent may send out when the user's folders are localised", () => {
  // As the shell resolves them from the user-dirs file; the pictures folder it gave nothing for.
  const roots = rootPaths({
    home: "/home/u",
    gateway: "/home/u/.dezavavi",
    workspace: "/home/u/.dezavavi/workspace",
    appData: "/home/u/下载/kestro-data",
    temp: ["/tmp"],
    documents: { DOWNLOAD: "/home/u/下载", DESKTOP: "/home/u/", DOCUMENT: "/home/u/.dezavavi/文档", PICTURE: null },
  });
  const cases = [
    { path: "/home/u/下载/报告.pdf", ok: true },
    { path: "/home/u/Pictures/p.jpg", ok: true, why: "the usual name when the shell answers nothing" },
    { path: "/home/u/Downloads/a.pdf", ok: false, why: "not the downloads folder here" },
    { path: "/home/u/notes.txt", ok: false, why: "a folder set to the home folder is turned off" },
    { path: "/home/u/下载/.cache/x.txt", ok: false },
    { path: "/home/u/下载/kestro-data/store.json", ok: false },
    { path: "/home/u/.dezavavi/文档/dezavavi.json", ok: false },
    { path: "/home/u/下载/../.ssh/id_rsa", ok: false },
  ];
  for (const c of cases)
    it(`${c.path} ${c.ok ? "is sent" : "is refused"}${c.why ? `: ${c.why}` : ""}`, () =>
      expect(refusedPath(c.path, roots) === null).toBe(c.ok));
});

describe("which files the agent may send out when the folders are links", () => {
  // What the shell answers for each folder: where it really lies, null when it
  // is not there, a refusal when it is outside what the page may read.
  const folders: Record<string, string | null> = {
    "/home/u/Downloads": "/mnt/disk/Downloads",
    "/home/u/Documents": "/home/u/.dezavavi/docs",
    "/home/u/Desktop": null,
    "/home/u/Pictures": "/home/u/Pictures",
    "/home/u/.dezavavi": "/home/u/.dezavavi",
    "/home/u/.dezavavi/workspace": "/data/.agents/workspace",
    "/home/u/.local/share/com.kestro.ai": "/mnt/disk/Downloads/kestro-data",
    "/tmp": "/tmp",
  };
  const realPath = async (p: string) => {
    if (!(p in folders)) throw new Error(`forbidden path: ${p}`);
    return folders[p];
  };
  const named = rootPaths({
    home: "/home/u",
    gateway: "/home/u/.dezavavi",
    workspace: "/home/u/.dezavavi/workspace",
    appData: "/home/u/.local/share/com.kestro.ai",
    temp: ["/tmp", "/var/tmp"],
  });
  // The path as the agent names it, and as the shell resolved it when it read it.
  const cases = [
    { name: "a file under a linked folder", path: "/home/u/Downloads/a.pdf", real: "/mnt/disk/Downloads/a.pdf", ok: true },
    { name: "a linked folder named by its real path", path: "/mnt/disk/Downloads/a.pdf", real: "/mnt/disk/Downloads/a.pdf", ok: true },
    { name: "a hidden folder in the workspace's real path", path: "/home/u/.dezavavi/workspace/out/r.csv", real: "/data/.agents/workspace/out/r.csv", ok: true },
    { name: "a link out of a linked folder into ~/.ssh", path: "/home/u/Downloads/notes.txt", real: "/home/u/.ssh/id_ed25519", ok: false },
    { name: "a link out of a linked folder beside it", path: "/home/u/Downloads/b.pdf", real: "/mnt/disk/other/b.pdf", ok: false },
    { name: "a hidden folder below a linked folder", path: "/home/u/Downloads/c.txt", real: "/mnt/disk/Downloads/.cache/c.txt", ok: false },
    { name: "a link out of the workspace's real folder", path: "/home/u/.dezavavi/workspace/k", real: "/data/.agents/keys", ok: false },
    { name: "a folder linked into the gateway's folder", path: "/home/u/Documents/a.txt", real: "/home/u/.dezavavi/docs/a.txt", ok: false },
    { name: "the data folder linked into an allowed one", path: "/mnt/disk/Downloads/kestro-data/store.json", real: "/mnt/disk/Downloads/kestro-data/store.json", ok: false },
  ];
  for (const c of cases)
    it(`${c.name} ${c.ok ? "is sent" : "is refused"}`, async () => {
      const roots = await withRealPaths(named, realPath);
      expect([c.path, c.real].every((p) => refusedPath(p, roots) === null)).toBe(c.ok);
    });
});

// `links`: where a folder really lies, when it is a link. `real`: where the
// shell resolved the file to when it read it (its name when left out).
interface RootCase {
  name: string;
  roots?: Partial<SendableRoots>;
  links?: Record<string, string>;
  path: string;
  real?: string;
  ok: boolean;
}

function judgeRoots(cases: RootCase[]) {
  const base: SendableRoots = {
    home: "/home/u",
    gateway: "/home/u/.dezavavi",
    workspace: "/home/u/.dezavavi/workspace",
    appData: "/home/u/.local/share/com.kestro.ai",
    temp: ["/tmp"],
  };
  for (const c of cases)
    it(`${c.name}: ${c.ok ? "sent" : "refused"}`, async () => {
      const roots = await withRealPaths(rootPaths({ ...base, ...c.roots }), async (p) => c.links?.[p] ?? p);
      expect([c.path, c.real ?? c.path].every((p) => refusedPath(p, roots) === null)).toBe(c.ok);
    });
}

describe("a folder files may be sent from is held to the rules where it really lies", () => {
  judgeRoots([
    { name: "Downloads linked to the home folder", links: { "/home/u/Downloads": "/home/u" }, path: "/home/u/Downloads/notes.txt", real: "/home/u/notes.txt", ok: false },
    { name: "Downloads linked to /", links: { "/home/u/Downloads": "/" }, path: "/home/u/Downloads/proc/1/environ", real: "/proc/1/environ", ok: false },
    { name: "Downloads linked into ~/.ssh", links: { "/home/u/Downloads": "/home/u/.ssh" }, path: "/home/u/Downloads/id_ed25519", real: "/home/u/.ssh/id_ed25519", ok: false },
    { name: "Downloads linked to a hidden folder inside itself", links: { "/home/u/Downloads": "/home/u/Downloads/.keys" }, path: "/home/u/Downloads/k", real: "/home/u/Downloads/.keys/k", ok: false },
    {
      name: "the downloads folder set to the home folder's real path while $HOME is a link",
      roots: { documents: { DOWNLOAD: "/data/u" } },
      links: { "/home/u": "/data/u" },
      path: "/data/u/notes.txt",
      ok: false,
    },
    {
      name: "a folder answered with '..' is not guessed at",
      roots: { documents: { DOWNLOAD: "/home/u/x/../Downloads" } },
      path: "/home/u/Downloads/a.pdf",
      ok: false,
    },
    { name: "Downloads on another disk", links: { "/home/u/Downloads": "/mnt/disk/Downloads" }, path: "/home/u/Downloads/a.pdf", real: "/mnt/disk/Downloads/a.pdf", ok: true },
    // The workspace comes from a file an agent can edit.
    { name: "the workspace set to ~/.ssh", roots: { workspace: "/home/u/.ssh" }, path: "/home/u/.ssh/id_ed25519", ok: false },
    { name: "the workspace set to the gateway's folder", roots: { workspace: "/home/u/.dezavavi" }, path: "/home/u/.dezavavi/dezavavi.json", ok: false },
    { name: "the workspace set elsewhere in the gateway's folder", roots: { workspace: "/home/u/.dezavavi/agents" }, path: "/home/u/.dezavavi/agents/main/sessions.json", ok: false },
    { name: "the workspace linked into ~/.ssh", roots: { workspace: "/home/u/ws" }, links: { "/home/u/ws": "/home/u/.ssh" }, path: "/home/u/ws/id_ed25519", real: "/home/u/.ssh/id_ed25519", ok: false },
    { name: "the workspace set to the home folder's real path", roots: { workspace: "/data/u" }, links: { "/home/u": "/data/u" }, path: "/data/u/notes.txt", ok: false },
    { name: "the usual workspace in the gateway's folder", path: "/home/u/.dezavavi/workspace/out/r.csv", ok: true },
    { name: "the usual workspace where a linked gateway folder lies", links: { "/home/u/.dezavavi": "/data/.dezavavi", "/home/u/.dezavavi/workspace": "/data/.dezavavi/workspace" }, path: "/home/u/.dezavavi/workspace/r.csv", real: "/data/.dezavavi/workspace/r.csv", ok: true },
    { name: "a workspace of the user's own", roots: { workspace: "/home/u/projects" }, path: "/home/u/projects/r.csv", ok: true },
  ]);
});

// Inside the gateway's folder only its folder "workspace" may be sent from,
// never what a link of that name leads to.
describe("the usual workspace replaced by a link into the gateway's folder", () => {
  const agents = { "/home/u/.dezavavi/workspace": "/home/u/.dezavavi/agents" };
  const credentials = { "/home/u/.dezavavi/workspace": "/home/u/.dezavavi/credentials" };
  judgeRoots([
    { name: "sessions named by the link", links: agents, path: "/home/u/.dezavavi/workspace/main/sessions.json", real: "/home/u/.dezavavi/agents/main/sessions.json", ok: false },
    { name: "sessions named where they lie", links: agents, path: "/home/u/.dezavavi/agents/main/sessions.json", ok: false },
    { name: "credentials named by the link", links: credentials, path: "/home/u/.dezavavi/workspace/wechat.json", real: "/home/u/.dezavavi/credentials/wechat.json", ok: false },
    { name: "credentials named where they lie", links: credentials, path: "/home/u/.dezavavi/credentials/wechat.json", ok: false },
    { name: "the configuration, the link leading to the gateway's folder itself", links: { "/home/u/.dezavavi/workspace": "/home/u/.dezavavi" }, path: "/home/u/.dezavavi/workspace/dezavavi.json", real: "/home/u/.dezavavi/dezavavi.json", ok: false },
    {
      name: "the workspace set to the agents folder the usual workspace leads to",
      roots: { workspace: "/home/u/.dezavavi/agents" },
      links: agents,
      path: "/home/u/.dezavavi/agents/main/sessions.json",
      ok: false,
    },
    {
      name: "the agents folder where a linked gateway folder lies",
      links: { "/home/u/.dezavavi": "/data/.dezavavi", "/home/u/.dezavavi/workspace": "/data/.dezavavi/agents" },
      path: "/data/.dezavavi/agents/main/sessions.json",
      ok: false,
    },
    { name: "a workspace of the user's own linked to the usual one", roots: { workspace: "/home/u/ws" }, links: { "/home/u/ws": "/home/u/.dezavavi/workspace" }, path: "/home/u/ws/r.csv", real: "/home/u/.dezavavi/workspace/r.csv", ok: true },
  ]);
});

// A user-dirs file is written by any program of the user's: a folder it names
// earns no more than the workspace does.
describe("a document folder is held to the workspace's rule on hidden folders", () => {
  const storeKey = "/home/u/.config/com.kestro.ai/store.key";
  judgeRoots([
    // Once sent: a hidden folder the user named was taken at its word.
    { name: "a document folder named hidden by the user", roots: { documents: { DOCUMENT: "/home/u/.docs" } }, path: "/home/u/.docs/a.txt", ok: false },
    { name: "the documents folder set to ~/.ssh", roots: { documents: { DOCUMENT: "/home/u/.ssh" } }, path: "/home/u/.ssh/id_ed25519", ok: false },
    { name: "the downloads folder set to ~/.gnupg", roots: { documents: { DOWNLOAD: "/home/u/.gnupg" } }, path: "/home/u/.gnupg/private-keys-v1.d/k.key", ok: false },
    { name: "the desktop set to ~/.config", roots: { documents: { DESKTOP: "/home/u/.config" } }, path: storeKey, ok: false },
    { name: "a folder below a hidden one", roots: { documents: { PICTURE: "/home/u/.config/pics" } }, path: "/home/u/.config/pics/p.jpg", ok: false },
    { name: "a hidden folder named in the home folder's real path", roots: { documents: { DOCUMENT: "/data/u/.ssh" } }, links: { "/home/u": "/data/u" }, path: "/data/u/.ssh/id_ed25519", ok: false },
    { name: "a plainly named folder that lies in ~/.config", roots: { documents: { DOCUMENT: "/home/u/Docs" } }, links: { "/home/u/Docs": "/home/u/.config" }, path: "/home/u/Docs/com.kestro.ai/store.key", real: storeKey, ok: false },
    { name: "a hidden name for a plain folder on another disk", roots: { documents: { DOCUMENT: "/home/u/.docs" } }, links: { "/home/u/.docs": "/mnt/disk/docs" }, path: "/mnt/disk/docs/a.txt", ok: false },
    { name: "a hidden folder outside the home folder", roots: { documents: { DOWNLOAD: "/mnt/.disk/Downloads" } }, path: "/mnt/.disk/Downloads/a.pdf", ok: true },
    { name: "a dotted name that is no hidden segment", roots: { documents: { DOCUMENT: "/home/u/my.docs" } }, path: "/home/u/my.docs/a.txt", ok: true },
  ]);
});

describe("a folder in the kernel's folders or the session's runtime folder sends nothing", () => {
  judgeRoots([
    { name: "the downloads folder set to /proc", roots: { documents: { DOWNLOAD: "/proc" } }, path: "/proc/1/environ", ok: false },
    { name: "the downloads folder set to /proc/self", roots: { documents: { DOWNLOAD: "/proc/self" } }, links: { "/proc/self": "/proc/4242" }, path: "/proc/self/environ", real: "/proc/4242/environ", ok: false },
    { name: "named where /proc/self lies", roots: { documents: { DOWNLOAD: "/proc/self" } }, links: { "/proc/self": "/proc/4242" }, path: "/proc/4242/environ", ok: false },
    { name: "the desktop set to /sys", roots: { documents: { DESKTOP: "/sys" } }, path: "/sys/class/dmi/id/product_uuid", ok: false },
    { name: "the pictures folder set to /dev", roots: { documents: { PICTURE: "/dev" } }, path: "/dev/shm/x.png", ok: false },
    { name: "Downloads linked to /proc/self", links: { "/home/u/Downloads": "/proc/4242" }, path: "/home/u/Downloads/environ", real: "/proc/4242/environ", ok: false },
    { name: "the workspace set to /proc/self", roots: { workspace: "/proc/self" }, path: "/proc/self/environ", ok: false },
    { name: "the downloads folder set to the session's runtime folder", roots: { documents: { DOWNLOAD: "/run/user/1000" } }, path: "/run/user/1000/containers/auth.json", ok: false },
    { name: "a folder in the session's runtime folder", roots: { documents: { DOCUMENT: "/run/user/1000/doc" } }, path: "/run/user/1000/doc/a.pdf", ok: false },
    { name: "the downloads folder set to /run", roots: { documents: { DOWNLOAD: "/run" } }, path: "/run/user/1000/containers/auth.json", ok: false },
    { name: "Downloads linked to the session's runtime folder", links: { "/home/u/Downloads": "/run/user/1000" }, path: "/home/u/Downloads/gnupg/S.gpg-agent", real: "/run/user/1000/gnupg/S.gpg-agent", ok: false },
    { name: "the workspace set to the session's runtime folder", roots: { workspace: "/run/user/1000" }, path: "/run/user/1000/keyring/control", ok: false },
    { name: "removable media", roots: { documents: { DOWNLOAD: "/run/media/u/USB" } }, path: "/run/media/u/USB/a.pdf", ok: true },
    { name: "Downloads linked to removable media", links: { "/home/u/Downloads": "/run/media/u/USB/Downloads" }, path: "/home/u/Downloads/a.pdf", real: "/run/media/u/USB/Downloads/a.pdf", ok: true },
    { name: "a folder whose name only starts like the sessions' folders", roots: { documents: { DOWNLOAD: "/run/username" } }, path: "/run/username/a.pdf", ok: true },
    { name: "a folder whose name only starts like one", roots: { documents: { DOWNLOAD: "/procedures" } }, path: "/procedures/a.pdf", ok: true },
    { name: "a folder linked to one whose name only starts like one", links: { "/home/u/Downloads": "/devices/Downloads" }, path: "/home/u/Downloads/a.pdf", real: "/devices/Downloads/a.pdf", ok: true },
  ]);
});

describe("image shrinking decisions", () => {
  const MiB = 1_048_576;
  const cases = [
    { name: "a 9 MiB PNG stays", size: 9 * MiB, type: "image/png", shrink: false },
    { name: "a 12 MiB PNG shrinks", size: 12 * MiB, type: "image/png", shrink: true },
    { name: "a 12 MiB GIF stays", size: 12 * MiB, type: "image/gif", shrink: false },
    { name: "exactly the limit stays", size: 10 * MiB, type: "image/jpeg", shrink: false },
  ];
  for (const c of cases) it(c.name, () => expect(needsShrinking(c.size, c.type)).toBe(c.shrink));
  it("names the result .jpg and rounds the sizes", () => {
    expect(shrunkName("shot.final.png")).toBe("shot.final.jpg");
    expect(shrunkName("noext")).toBe("noext.jpg");
    expect(scaledSize(1001, 333, 0.3)).toEqual({ width: 300, height: 100 });
  });
});
