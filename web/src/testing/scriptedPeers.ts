import { afterAll, beforeAll } from "vitest";

import { setCloudFetchForTests } from "../services/cloudClient";
import { ZODUZ_ORIGIN, setZoduzFetchForTests } from "../services/zoduz";
import { startScriptedServer, type ScriptedServer } from "./scriptedServer";

/**
 * Called in a describe block: one scripted server on 127.0.0.1 stands in for
 * both the agent service and the cloud in its tests. `server` is there from
 * the block's first test on.
 */
export function scriptedPeers(): { readonly server: ScriptedServer } {
  let started: ScriptedServer | undefined;
  beforeAll(async () => {
    const server = await startScriptedServer();
    started = server;
    setZoduzFetchForTests((url, init) => fetch(url.replace(ZODUZ_ORIGIN, server.origin), init));
    setCloudFetchForTests((request) => fetch(request));
  });
  afterAll(async () => {
    setZoduzFetchForTests(null);
    setCloudFetchForTests(null);
    await started?.close();
  });
  return {
    get server() {
      if (!started) throw new Error("the scripted peers start before the block's first test");
      return started;
    },
  };
}
