// The device id and the application version of the cloud request headers:
// read until a non-empty value is obtained, then kept for the page's life.
import { getAppVersion } from "./app";
import { pageStore } from "./pageStore";

function cachedUntilNonEmpty(read: () => Promise<string | undefined>): () => Promise<string> {
  let kept = "";
  return async () => {
    if (kept) return kept;
    const value = await read();
    const text = typeof value === "string" ? value : "";
    if (text) kept = text;
    return text;
  };
}

export let deviceId = cachedUntilNonEmpty(() => pageStore.get<string>("deviceId"));
export let appVersion = cachedUntilNonEmpty(() => getAppVersion().catch(() => ""));

/** For tests: forget the kept values. */
export function resetDeviceFactsForTests(): void {
  deviceId = cachedUntilNonEmpty(() => pageStore.get<string>("deviceId"));
  appVersion = cachedUntilNonEmpty(() => getAppVersion().catch(() => ""));
}
