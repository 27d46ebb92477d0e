import { invokePlugin } from "./core";

/** The folders the shell resolves for this user, as its file scopes name them. */
export type BaseDirectory = "HOME" | "TEMP" | "APPLOCALDATA" | "DOCUMENT" | "DOWNLOAD" | "DESKTOP" | "PICTURE";

/** The folder's path as the shell names it; it need not exist. */
export const resolveDirectory = (directory: BaseDirectory) =>
  invokePlugin<string>("path", "resolve_directory", { directory });
