// Fetch routing: loopback addresses go through the web view's own fetch on
// this platform (the shell's fetch is used for them only on "windows"); every
// other address through the shell's HTTP facility.
import { ShellFetchRefusedError, os, shellFetch } from "../shell";

const LOOPBACK = /^https?:\/\/(127\.0\.0\.1|localhost)(:\d+)?(?=[/?#]|$)/;

export function isLoopbackUrl(url: string): boolean {
  return LOOPBACK.test(url);
}

let platformName: Promise<string> | null = null;
function platform(): Promise<string> {
  if (!platformName) platformName = os.platform().catch(() => "");
  return platformName;
}

export interface FetchPorts {
  webFetch: typeof fetch;
  shellFetch: (url: string, init?: RequestInit) => Promise<Response>;
  platform: () => Promise<string>;
}

const realPorts: FetchPorts = {
  webFetch: (...args) => fetch(...args),
  shellFetch: (url, init) => shellFetch(url, init),
  platform,
};

export function makeLoopbackFetch(ports: FetchPorts) {
  return async (url: string, init?: RequestInit): Promise<Response> => {
    if (isLoopbackUrl(url)) {
      return (await ports.platform()) === "windows" ? ports.shellFetch(url, init) : ports.webFetch(url, init);
    }
    try {
      return await ports.shellFetch(url, init);
    } catch (e) {
      // Only a call the shell refused before sending anything may be tried
      // again: a request that went out must not be sent twice.
      if (e instanceof ShellFetchRefusedError) return ports.webFetch(url, init);
      throw e;
    }
  };
}

export const loopbackFetch = makeLoopbackFetch(realPorts);
