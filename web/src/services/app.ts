// Version and opener calls of the shared modules.
import { invokePlugin } from "../shell";

export const getAppVersion = () => invokePlugin<string>("app", "version");

export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invokePlugin("opener", "open_url", { url, with: openWith });
}

export async function openPath(path: string, openWith?: string): Promise<void> {
  await invokePlugin("opener", "open_path", { path, with: openWith });
}
