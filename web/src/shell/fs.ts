import { invokePlugin } from "./core";
import { fromBase64, toBytes, type WireBytes } from "./bytes";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

// Paths are absolute; the file-access facility weighs each one against the
// folders the permission table grants to the calling window.

export async function readFile(path: string): Promise<Uint8Array> {
  return toBytes(await invokePlugin<WireBytes>("fs", "read_file", { path }));
}

export interface LimitedRead {
  /** Where the bytes came from: the path with its links resolved. */
  path: string;
  bytes: Uint8Array;
}

/** The facility's refusal of a file larger than the limit, before it read any of it. */
export const isTooLarge = (e: unknown): boolean => String(e).startsWith("file too large:");

/**
 * A file of at most `maxBytes` (larger ones are refused from their size,
 * see isTooLarge), carried as Base64 rather than one number per byte.
 */
export async function readFileLimited(path: string, maxBytes: number): Promise<LimitedRead> {
  const answer = await invokePlugin<{ path: string; base64: string }>("fs", "read_file", {
    path,
    options: { maxBytes, encoding: "base64" },
  });
  return { path: answer.path, bytes: fromBase64(answer.base64) };
}

export function readTextFile(path: string): Promise<string> {
  return invokePlugin<string>("fs", "read_text_file", { path });
}

export function exists(path: string): Promise<boolean> {
  return invokePlugin<boolean>("fs", "exists", { path });
}

/**
 * Where the path really lies, its links resolved (a folder as well as a
 * file), or null when nothing is there.
 */
export function realPath(path: string): Promise<string | null> {
  return invokePlugin<string | null>("fs", "exists", { path, options: { realPath: true } });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invokePlugin<DirEntry[]>("fs", "read_dir", { path });
}

export async function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invokePlugin("fs", "mkdir", { path, options });
}
