import { describe, expect, it } from "vitest";

import { QUEUE_LIMIT, RelayQueue } from "./relayQueue";

// A handler whose answers the test ends one by one, and a queue that runs its
// drain on the next macrotask as the relay's does.
function harness() {
  const started: number[] = [];
  const finish: (() => void)[] = [];
  const queue = new RelayQueue<number>(
    (n) =>
      new Promise<void>((resolve) => {
        started.push(n);
        finish.push(resolve);
      }),
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { started, finish, queue, settle };
}

describe("the relay's waiting line", () => {
  it("holds a burst that comes before the first answer starts to one in process and the limit waiting", async () => {
    const { started, finish, queue, settle } = harness();
    const outcomes = Array.from({ length: 15 }, (_, i) => queue.offer(i + 1));
    expect(outcomes.filter((o) => o === "dropped")).toHaveLength(15 - QUEUE_LIMIT - 1);
    expect(outcomes.slice(0, 2)).toEqual(["accepted", "queued"]);
    await settle();
    expect(started).toEqual([1]);
    for (let i = 0; i < QUEUE_LIMIT + 1; i++) {
      finish[i]();
      await settle();
    }
    expect(started).toEqual(Array.from({ length: QUEUE_LIMIT + 1 }, (_, i) => i + 1));
    expect(queue.size).toBe(0);
  });

  it("counts the message in process: with the limit waiting behind it the next is dropped, after an answer it is taken", async () => {
    const { started, finish, queue, settle } = harness();
    queue.offer(0);
    await settle();
    for (let i = 1; i <= QUEUE_LIMIT; i++) expect(queue.offer(i)).toBe("queued");
    expect(queue.offer(99)).toBe("dropped");
    finish[0]();
    await settle();
    expect(started).toEqual([0, 1]);
    expect(queue.offer(100)).toBe("queued");
  });

  it("goes on after a handler that fails", async () => {
    const seen: number[] = [];
    const queue = new RelayQueue<number>(async (n) => {
      seen.push(n);
      if (n === 1) throw new Error("boom");
    });
    queue.offer(1);
    queue.offer(2);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([1, 2]);
  });
});
