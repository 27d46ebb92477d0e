// What the push bridge decides about the files the agent hands the user:
// which items a tool output names, which paths may be read and sent, their
// MIME types and names, and the object-storage key and byte-order mark.

export interface ToolFileItem {
  kind: "image" | "file";
  path: string;
}

const IMAGE_EXTENSIONS = new Set(["jpg", "jpeg", "png", "gif", "webp", "bmp", "svg"]);

const MIME: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  pdf: "application/pdf",
  json: "application/json",
  txt: "text/plain",
  csv: "text/csv",
  xml: "application/xml",
  zip: "application/zip",
  doc: "application/msword",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  xls: "application/vnd.ms-excel",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  ppt: "application/vnd.ms-powerpoint",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  mp3: "audio/mpeg",
  mp4: "video/mp4",
  wav: "audio/wav",
};

/** The extension after the last ".", lower case ("" without one). */
export function extensionOf(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function mimeOf(path: string): string {
  return MIME[extensionOf(path)] ?? "application/octet-stream";
}

export function fileNameOf(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
}

/** The name of the file object: the last segment, or "image." and the extension. */
export function localFileName(path: string): string {
  return fileNameOf(path) || `image.${extensionOf(path)}`;
}

/** The items of a `send_file_to_user` output that carry a source address. Throws on a non-list. */
export function toolFileItems(output: string): ToolFileItem[] {
  const list: unknown = JSON.parse(output);
  if (!Array.isArray(list)) throw new Error("tool output is not a list");
  const items: ToolFileItem[] = [];
  for (const item of list as Record<string, unknown>[]) {
    const type = item?.type;
    if (type !== "image" && type !== "file") continue;
    const url = (item.source as Record<string, unknown> | undefined)?.url;
    if (typeof url !== "string" || !url) continue;
    const path = url.replace(/^file:\/\//, "");
    items.push({ kind: type === "image" || IMAGE_EXTENSIONS.has(extensionOf(path)) ? "image" : "file", path });
  }
  return items;
}

/** Text files get a UTF-8 byte-order mark, so spreadsheet and text viewers read them right. */
export function needsBom(mime: string): boolean {
  return mime.startsWith("text/") || mime === "application/json" || mime === "application/xml";
}

/** The object key: the upload folder's name, ".", and the file's last word-character extension. */
export function objectKey(uploadPath: string, fileName: string): string {
  const m = /\.(\w+)$/.exec(fileName);
  return `${uploadPath}.${m ? m[1] : ""}`;
}

/** The upload answer's address under the public domain, when one is given. */
export function publicUrl(url: string, domainName: string | undefined): string {
  if (!domainName) return url;
  const base = /^[a-z][a-z0-9+.-]*:\/\//i.test(domainName) ? domainName : `https://${domainName}`;
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]+/i, base.replace(/\/+$/, ""));
}

export const MAX_SENT_FILE_BYTES = 50 * 1024 * 1024;

/** The user's four document folders, by the names the shell resolves them under. */
export type DocumentFolder = "DOCUMENT" | "DOWNLOAD" | "DESKTOP" | "PICTURE";

/** The folders as the shell names them. */
export interface SendableRoots {
  home: string;
  /** The gateway's own folder, where the gateway itself finds it. */
  gateway: string;
  workspace: string;
  appData: string;
  temp: string[];
  /** As the shell resolved them; one it gave nothing for is its usual name below the home folder. */
  documents?: Partial<Record<DocumentFolder, string | null>>;
}

/**
 * The folders the rule weighs a path against, each in every form it is
 * known by: as named, and where it really lies when it is a link.
 */
export interface RootPaths {
  home: string[];
  allowed: string[];
  workspaces: string[];
  appData: string[];
  gateway: string[];
  /** "workspace" in each form of the gateway's folder: the one part of that folder a workspace may be. */
  usualWorkspace: string[];
}

/** An absolute path without "." or ".." segments, or null. */
export function normalisedPath(path: string): string | null {
  if (!path.startsWith("/")) return null;
  const segments = path.split("/").filter((s) => s !== "");
  if (segments.some((s) => s === "." || s === "..")) return null;
  return `/${segments.join("/")}`;
}

/** The segments of `path` below `root` (both normalised), or null when it is not inside it. */
function below(path: string, root: string | null): string[] | null {
  if (!root) return null;
  if (root === "/") return path.split("/").filter(Boolean);
  if (path === root) return [];
  return path.startsWith(`${root}/`) ? path.slice(root.length + 1).split("/") : null;
}

const USUAL_DOCUMENT_FOLDERS: Record<DocumentFolder, string> = {
  DOWNLOAD: "Downloads",
  DESKTOP: "Desktop",
  DOCUMENT: "Documents",
  PICTURE: "Pictures",
};

function pathList(paths: (string | null | undefined)[]): string[] {
  const out = paths.map((p) => (p ? normalisedPath(p) : null)).filter((p): p is string => !!p);
  return [...new Set(out)];
}

/**
 * The document folders as named. One the shell answered with a text that is
 * no plain absolute path adds nothing: the shell answers where such a folder
 * lies, so a guess here could only differ from what it admits.
 */
function documentFolders(home: string | null, answered: SendableRoots["documents"] = {}): string[] {
  const out: string[] = [];
  for (const [folder, usual] of Object.entries(USUAL_DOCUMENT_FOLDERS) as [DocumentFolder, string][]) {
    const given = answered[folder];
    const named = given ? normalisedPath(given) : home ? `${home}/${usual}` : null;
    if (named) out.push(named);
  }
  return out;
}

type Anchors = Pick<RootPaths, "home" | "gateway" | "usualWorkspace">;

/**
 * The kernel's own folders, where what lies describes the running system, and
 * the sessions' runtime folders, which hold login secrets and sockets
 * (registry credentials, the keyring's and gpg-agent's sockets): never a
 * user's file. Removable media are mounted beside the sessions' folders, in
 * /run/media, and stay documents.
 */
const SYSTEM_FOLDERS = ["/proc", "/sys", "/dev", "/run/user"];

/** Whether `path` has a hidden segment below the home folder, in any of its forms. */
function hiddenBelowHome(path: string, home: string[]): boolean {
  return home.some((h) => (below(path, h) ?? []).some((s) => s.startsWith(".")));
}

/**
 * Whether `form` (a root's name, or where it really lies) may be a folder
 * files are sent from: never the home folder or a folder above it, nor a
 * folder in or above the system's folders, nor a hidden folder below the home
 * folder. The workspace's name comes from a file an agent can edit and the
 * document folders' from a file any program of the user's can write, so no
 * name earns an exception. Inside the gateway's folder only the usual
 * workspace counts.
 */
function mayBeRoot(form: string, workspace: boolean, anchors: Anchors): boolean {
  if (anchors.home.some((h) => below(h, form))) return false;
  if (SYSTEM_FOLDERS.some((k) => below(form, k) || below(k, form))) return false;
  if (anchors.gateway.some((g) => below(form, g))) return workspace && anchors.usualWorkspace.some((w) => below(form, w));
  return !hiddenBelowHome(form, anchors.home);
}

const usualWorkspaces = (gateway: string[]) => gateway.map((g) => `${g}/workspace`);

/** The folders as named: the workspace, the temporary folders, the four document folders. */
export function rootPaths(roots: SendableRoots): RootPaths {
  const home = normalisedPath(roots.home);
  const gateway = pathList([roots.gateway]);
  const anchors: Anchors = { home: pathList([home]), gateway, usualWorkspace: usualWorkspaces(gateway) };
  const workspaces = pathList([roots.workspace]).filter((w) => mayBeRoot(w, true, anchors));
  const folders = pathList([...roots.temp, ...documentFolders(home, roots.documents)]).filter((f) => mayBeRoot(f, false, anchors));
  return { ...anchors, allowed: [...new Set([...workspaces, ...folders])], workspaces, appData: pathList([roots.appData]) };
}

/**
 * The folders with the real path of each beside it, as `realPath` answers
 * it. A folder that is not there (null), or that cannot be resolved, adds
 * nothing: no file can lie in it. A folder that breaks the rules by its name
 * or where it really lies counts under neither. The usual workspace is the
 * folder "workspace" in the gateway's folder, in each form of that folder,
 * and never where a link of that name points: a link to another folder of
 * the gateway's would make that folder sendable.
 */
export async function withRealPaths(roots: RootPaths, realPath: (path: string) => Promise<string | null>): Promise<RootPaths> {
  const named = [...new Set([...roots.home, ...roots.allowed, ...roots.workspaces, ...roots.appData, ...roots.gateway])];
  const real = new Map(await Promise.all(named.map(async (p) => [p, await realPath(p).catch(() => null)] as const)));
  const grown = (list: string[]) => pathList(list.flatMap((p) => [p, real.get(p)]));
  const gateway = grown(roots.gateway);
  const anchors: Anchors = { home: grown(roots.home), gateway, usualWorkspace: usualWorkspaces(gateway) };
  const keeps = (p: string) => {
    const workspace = roots.workspaces.includes(p);
    const lies = normalisedPath(real.get(p) ?? "");
    return mayBeRoot(p, workspace, anchors) && (!lies || mayBeRoot(lies, workspace, anchors));
  };
  return {
    ...anchors,
    allowed: grown(roots.allowed.filter(keeps)),
    workspaces: grown(roots.workspaces.filter(keeps)),
    appData: grown(roots.appData),
  };
}

/**
 * Whether the agent may have this file sent out of the machine: its own
 * workspace, the temporary folder and the user's four document folders,
 * but never a hidden file or folder below one of them (a hidden folder in
 * the root's own path, as the default workspace under the gateway's folder,
 * does not count), nor the application's data or the gateway's
 * configuration (the channel secrets), whichever root holds them. Judge the
 * resolved path against the folders' resolved forms: a link is sent for
 * what it points at, and a folder that is a link holds what lies where it
 * points. The reason when it may not.
 */
export function refusedPath(path: string, roots: RootPaths): string | null {
  const p = normalisedPath(path);
  if (!p) return "not an absolute path without '..'";
  if (roots.appData.some((d) => below(p, d))) return "inside the application's data folder";
  // A workspace inside the gateway's folder is the one part of it that may be sent from.
  const inGateway = roots.workspaces.filter((w) => roots.gateway.some((g) => w !== g && below(w, g)));
  if (roots.gateway.some((g) => below(p, g)) && !inGateway.some((w) => below(p, w)))
    return "inside the gateway's configuration folder";
  let hidden = false;
  for (const root of roots.allowed) {
    const rest = below(p, root);
    if (!rest) continue;
    if (!rest.some((s) => s.startsWith("."))) return null;
    hidden = true;
  }
  return hidden ? "inside a hidden folder" : "outside the folders files may be sent from";
}
