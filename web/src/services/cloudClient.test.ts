import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeShell, storeCommands } from "../testing/fakeShell";
import {
  CLOUD_TIMEOUT_MS,
  CLOUD_UPLOAD_TIMEOUT_MS,
  CloudTimeoutError,
  cloudClient,
  installCloudInterceptors,
  setCloudFetchForTests,
} from "./cloudClient";
import { resetPageStoreForTests } from "./pageStore";

// The cloud as the client's fetch sees it: each request waits until the test
// answers it, and fails as a real fetch does once its signal aborts.
interface Waiting {
  request: Request;
  answer(envelope: unknown): void;
}
let waiting: Waiting[] = [];

beforeEach(() => {
  const store = storeCommands({ token: "t", deviceId: "d".repeat(32) });
  installFakeShell({ ...store.commands, "plugin:app|version": () => "1.0.0" }, { cloudBase: "http://127.0.0.1:9/kestro-agi", signingKey: "K".repeat(16) });
  resetPageStoreForTests();
  installCloudInterceptors();
  vi.useFakeTimers();
  waiting = [];
  setCloudFetchForTests(
    (request) =>
      new Promise<Response>((resolve, reject) => {
        request.signal.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
        waiting.push({ request, answer: (envelope) => resolve(new Response(JSON.stringify(envelope), { status: 200 })) });
      }),
  );
});
afterEach(() => {
  setCloudFetchForTests(null);
  vi.useRealTimers();
});

const sent = async (count: number) => vi.waitFor(() => expect(waiting).toHaveLength(count));

describe("a cloud call's time limit", () => {
  it("ends a call that is not answered in time", async () => {
    const call = cloudClient.userInfo();
    const failed = expect(call).rejects.toBeInstanceOf(CloudTimeoutError);
    await sent(1);
    await vi.advanceTimersByTimeAsync(CLOUD_TIMEOUT_MS + 1);
    await failed;
  });

  it("leaves an image upload the time a slow uplink takes to carry it", async () => {
    const file = new File([new Uint8Array(4 * 1024 * 1024)], "shot.png", { type: "image/png" });
    const upload = cloudClient.pushMediaUpload({ body: { file, type: "image", sourceFrom: "we_chat" } });
    await sent(1);
    await vi.advanceTimersByTimeAsync(CLOUD_TIMEOUT_MS * 4);
    waiting[0].answer({ success: true, data: "media-1" });
    await expect(upload).resolves.toMatchObject({ data: { success: true, data: "media-1" } });

    const hung = cloudClient.pushMediaUpload({ body: { file, type: "image", sourceFrom: "we_chat" } });
    const failed = expect(hung).rejects.toBeInstanceOf(CloudTimeoutError);
    await sent(2);
    await vi.advanceTimersByTimeAsync(CLOUD_UPLOAD_TIMEOUT_MS + 1);
    await failed;
  });
});
