// Bytes cross the IPC as JSON arrays of numbers; a transport that carries
// binary bodies may hand over buffers instead.
export type WireBytes = number[] | ArrayBuffer | Uint8Array;

export function toBytes(value: WireBytes): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return Uint8Array.from(value);
}

export function toWire(bytes: Uint8Array): number[] {
  return Array.from(bytes);
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

/**
 * A request body for the shell: its text when the bytes are UTF-8 (the shell
 * takes a text as its UTF-8 bytes), a quarter of the array's size and far
 * less to parse, which counts for a list save of a few megabytes; other
 * bytes as the array; an empty body as none.
 */
export function bodyOnWire(bytes: Uint8Array): string | number[] | null {
  if (bytes.length === 0) return null;
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return toWire(bytes);
  }
}

/** The bytes of a standard Base64 text. */
export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
