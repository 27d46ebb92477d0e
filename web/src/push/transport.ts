// Addresses that carry credentials (the push connection's signature, the
// object store's security token): over TLS, or in the clear only to this
// machine, where the stand-ins of tests run.
const LOOPBACK_AUTHORITY = /^(127\.0\.0\.1|localhost|\[::1\])(:\d+)?([/?#]|$)/i;
// The object store's kit puts the bucket before a host name ("<bucket>.localhost"),
// which a resolver may send out to DNS; before an address it puts nothing.
const LOOPBACK_ADDRESS = /^(127\.0\.0\.1|\[::1\])(:\d+)?([/?#]|$)/i;

/** Whether `url` uses the `secure` scheme, or the `plain` one towards a loopback host. */
export function admittedTransport(url: string, secure: string, plain: string, loopback = LOOPBACK_AUTHORITY): boolean {
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(url);
  if (!scheme) return false;
  const name = scheme[1].toLowerCase();
  if (name === secure) return true;
  return name === plain && loopback.test(url.slice(scheme[0].length));
}

/**
 * The object store's endpoint with its scheme (https when it has none), or
 * null when the security token would travel in the clear to another machine.
 */
export function admittedEndpoint(endpoint: string): string | null {
  const trimmed = endpoint.trim().replace(/\/+$/, "");
  if (!trimmed) return null;
  const full = /^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
  return admittedTransport(full, "https", "http", LOOPBACK_ADDRESS) ? full : null;
}
