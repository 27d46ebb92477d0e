import { describe, expect, it } from "vitest";

import { createStartCalls } from "./startCalls";

// A call whose answer the test gives when it wants to.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function world({ failFirstWrite = false } = {}) {
  const seen: string[] = [];
  let writes = 0;
  const calls = createStartCalls({
    setLoginCheck: async (value) => {
      writes++;
      if (failFirstWrite && writes === 1) throw "store.json: Permission denied";
      seen.push(`isLoginCheck=${value}`);
    },
  });
  const call = <T>(name: string, answer: Promise<T>) => () => {
    seen.push(`${name} sent`);
    return answer.finally(() => seen.push(`${name} answered`));
  };
  return { seen, calls, call };
}

describe("the login window's calls up to its profile check", () => {
  it.each([
    ["answers", (d: ReturnType<typeof deferred<string>>) => d.resolve("ok")],
    ["is refused", (d: ReturnType<typeof deferred<string>>) => d.reject({ errCode: "FORBIDDEN" })],
  ])("an early call that %s late goes out with the flag false and keeps it false until it answered", async (_, answer) => {
    const w = world();
    const record = deferred<string>();
    const early = w.calls.early(w.call("record", record.promise));
    const profile = w.calls.profileCheck(w.call("profile", Promise.resolve({ userId: "u1" })));
    await settle();
    expect(w.seen).toEqual(["isLoginCheck=false", "record sent"]);
    answer(record);
    await early.catch(() => undefined);
    expect(await profile).toEqual({ userId: "u1" });
    expect(w.seen).toEqual([
      "isLoginCheck=false",
      "record sent",
      "record answered",
      "isLoginCheck=false",
      "profile sent",
      "profile answered",
      "isLoginCheck=true",
    ]);
  });

  it("the early caller gets its own refusal", async () => {
    const w = world();
    await expect(w.calls.early(w.call("record", Promise.reject({ errCode: "FORBIDDEN" })))).rejects.toEqual({ errCode: "FORBIDDEN" });
  });

  it("an early call is not sent when the flag cannot be written; the profile check still runs", async () => {
    const w = world({ failFirstWrite: true });
    await expect(w.calls.early(w.call("record", Promise.resolve("ok")))).rejects.toBe("store.json: Permission denied");
    expect(await w.calls.profileCheck(w.call("profile", Promise.resolve(undefined)))).toBeUndefined();
    expect(w.seen).toEqual(["isLoginCheck=false", "profile sent", "profile answered", "isLoginCheck=true"]);
  });

  it("a failed profile check still turns the flag true and passes its error on", async () => {
    const w = world();
    await expect(w.calls.profileCheck(w.call("profile", Promise.reject(new Error("offline"))))).rejects.toThrow("offline");
    expect(w.seen.at(-1)).toBe("isLoginCheck=true");
  });
});
