// Fetch routing: every address goes through the shell's HTTP facility, which
// keeps this machine's loopback off any proxy whatever the environment or the
// desktop says (the web view's own fetch follows the desktop's proxy there
// too, and would hand the agent service's calls, keys included, to it). Only
// a call the shell refused before sending anything falls back to the web
// view's fetch.
import { ShellFetchRefusedError, shellFetch } from "../shell";

export interface FetchPorts {
  webFetch: typeof fetch;
  shellFetch: (input: string | Request, init?: RequestInit) => Promise<Response>;
}

const realPorts: FetchPorts = {
  webFetch: (...args) => fetch(...args),
  shellFetch: (input, init) => shellFetch(input, init),
};

export function makeLoopbackFetch(ports: FetchPorts) {
  return async (input: string | Request, init?: RequestInit): Promise<Response> => {
    // The shell reads a request's body: the fall-back sends a copy.
    const spare = input instanceof Request ? input.clone() : input;
    try {
      return await ports.shellFetch(input, init);
    } catch (e) {
      // A request that went out must not be sent twice.
      if (e instanceof ShellFetchRefusedError) return ports.webFetch(spare, init);
      throw e;
    }
  };
}

export const loopbackFetch = makeLoopbackFetch(realPorts);
