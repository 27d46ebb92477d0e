import { invokePlugin } from "./core";
import { toBytes, type WireBytes } from "./bytes";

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

export function readTextFile(path: string): Promise<string> {
  return invokePlugin<string>("fs", "read_text_file", { path });
}

export function exists(path: string): Promise<boolean> {
  return invokePlugin<boolean>("fs", "exists", { path });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invokePlugin<DirEntry[]>("fs", "read_dir", { path });
}

export async function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invokePlugin("fs", "mkdir", { path, options });
}
