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

/** The bytes of a standard Base64 text. */
export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
