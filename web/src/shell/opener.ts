import { invokePlugin } from "./core";

/** Opens a link with the system's handler (or the program named by `openWith`). */
export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invokePlugin("opener", "open_url", { url, with: openWith });
}

export async function openPath(path: string, openWith?: string): Promise<void> {
  await invokePlugin("opener", "open_path", { path, with: openWith });
}

export async function revealItemInDir(path: string): Promise<void> {
  await invokePlugin("opener", "reveal_item_in_dir", { paths: [path] });
}
