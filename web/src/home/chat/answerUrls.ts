// Which addresses of an answer the page may use, and how: links only to
// http, https and mailto (opened by the system), pictures from data
// addresses of raster images at once, pictures from http(s) addresses only
// when the user asks, since loading one tells its host that the answer was
// read, and whatever its address carries.
import { isAllowedImage, isAllowedLink } from "../../services/answerLinks";

const INLINE_IMAGE = /^data:image\/(?:png|gif|jpe?g|webp);/i;
const REMOTE_IMAGE = /^https?:\/\//i;

export type ImageUse = "inline" | "remote" | "none";

export function answerImage(src: string): ImageUse {
  const s = src.trim();
  if (INLINE_IMAGE.test(s)) return "inline";
  if (REMOTE_IMAGE.test(s)) return "remote";
  return "none";
}

/** The address an answer's tree keeps for an attribute; empty drops it. */
export function safeUrl(url: string, key: string): string {
  if (key === "src") return isAllowedImage(url) ? url : "";
  return isAllowedLink(url) ? url : "";
}
