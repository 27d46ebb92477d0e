// Which addresses an agent's answer may carry, for every page that shows
// one. An answer is outside text: its links only go to web and mail
// addresses, and its pictures only come from data addresses of raster
// images (which fetch nothing) or, on the user's request, from the web.

const LINK = /^(?:https?:|mailto:)/i;
const INLINE_IMAGE = /^data:image\/(?:png|gif|jpe?g|webp);/i;
const REMOTE_IMAGE = /^https?:/i;

export function isAllowedLink(href: string): boolean {
  return LINK.test(href.trim());
}

/** Images shown at once: raster data addresses, which fetch nothing. */
export function isInlineImage(src: string): boolean {
  return INLINE_IMAGE.test(src.trim());
}

/** Images shown only on request. */
export function isRemoteImage(src: string): boolean {
  return REMOTE_IMAGE.test(src.trim());
}

/** Images an answer may name at all: shown at once (data) or on request (web). */
export function isAllowedImage(src: string): boolean {
  return isInlineImage(src) || isRemoteImage(src);
}
