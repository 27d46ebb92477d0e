// Bytes from the shell come as JSON arrays of numbers; a transport that
// carries binary bodies may hand over buffers instead. Request bodies go as
// text or Base64 (bodyOnWire).
export type WireBytes = number[] | ArrayBuffer | Uint8Array;

export function toBytes(value: WireBytes): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return Uint8Array.from(value);
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

/** Other bytes of a request body, as the shell takes them. */
export interface Base64Body {
  base64: string;
}

/**
 * A request body for the shell: its text when the bytes are UTF-8 (the shell
 * takes a text as its UTF-8 bytes), far less to parse, which counts for a
 * list save of a few megabytes; other bytes (a form with an image) in Base64,
 * a third larger than they are where an array of numbers is four times; an
 * empty body as none.
 */
export function bodyOnWire(bytes: Uint8Array): string | Base64Body | null {
  if (bytes.length === 0) return null;
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return { base64: toBase64(bytes) };
  }
}

/** The standard Base64 text (with padding) of some bytes. */
export function toBase64(bytes: Uint8Array): string {
  // String.fromCharCode takes its arguments on the stack: a piece at a time.
  const piece = 0x8000;
  let binary = "";
  for (let i = 0; i < bytes.length; i += piece) binary += String.fromCharCode(...bytes.subarray(i, i + piece));
  return btoa(binary);
}

/** The bytes of a standard Base64 text. */
export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
