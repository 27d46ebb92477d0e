// Signed headers of the maker's cloud API. The cloud verifies the signature
// over exactly this payload text, so it is reproduced bit for bit, the odd
// POST payload included.
import { md5 } from "js-md5";

const NONCE_ALPHABET = "useandom-26T198340PX75pxJACKVERYMINDBUSHWOLF_GQZbfghjklqvwyzrict";
export const NONCE_LENGTH = 21;

/** 21 URL-safe characters, each chosen by the low six bits of a random byte. */
export function makeNonce(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  const bytes = random(NONCE_LENGTH);
  let out = "";
  for (let i = 0; i < NONCE_LENGTH; i++) out += NONCE_ALPHABET[bytes[i] & 63];
  return out;
}

export const nonceAlphabet = NONCE_ALPHABET;

/**
 * The text that is signed: the query of a GET, the body of a POST turned into
 * text by the language's default conversion (so an object body is the fixed
 * text "[object Object]"), nothing for other methods.
 */
export function signedPayload(method: string, url: string, body: unknown): string {
  const m = method.toUpperCase();
  if (m === "GET") {
    const at = url.indexOf("?");
    return at < 0 ? "" : url.slice(at + 1);
  }
  if (m === "POST") return body === undefined || body === null ? "" : String(body);
  return "";
}

export function signature(timestamp: string, payload: string, nonce: string, key: string): string {
  return md5(timestamp + payload + nonce + key).toUpperCase();
}

export interface SignedHeaders {
  timestamp: string;
  nonce: string;
  sign: string;
}

export function signRequest(
  method: string,
  url: string,
  body: unknown,
  key: string,
  now: () => number = Date.now,
  nonce: () => string = makeNonce,
): SignedHeaders {
  const timestamp = String(Math.floor(now() / 1000));
  const n = nonce();
  return { timestamp, nonce: n, sign: signature(timestamp, signedPayload(method, url, body), n, key) };
}
