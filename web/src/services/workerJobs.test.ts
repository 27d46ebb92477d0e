import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { InThreadWorker } from "../testing/inThreadWorker";
import { WorkerJobs } from "./workerJobs";

// A job on "slow" never answers, as a parser stuck in a loop.
const heldFor = (s: string) => (s === "slow" ? Infinity : 0);
const inThread = (loads: boolean | number = true) => new InThreadWorker(upper, { loads, heldFor });

const upper = (s: string): string => {
  if (s === "bad") throw new Error("parser broke");
  return s.toUpperCase();
};

beforeEach(() => {
  vi.useFakeTimers();
  InThreadWorker.made = [];
});
afterEach(() => vi.useRealTimers());

describe("WorkerJobs", () => {
  it("answers in order, and a job past its deadline ends its worker while the next runs on a new one", async () => {
    const trouble: string[] = [];
    const jobs = new WorkerJobs<string, string>({ create: () => inThread(), deadlineMs: 300, onTrouble: (f) => trouble.push(f) });
    const results = Promise.all(["a", "slow", "b", "bad", "c"].map((s) => jobs.run(s)));
    await vi.advanceTimersByTimeAsync(1000);
    expect(await results).toEqual([
      { ok: true, value: "A" },
      { ok: false, failure: "deadline" },
      { ok: true, value: "B" },
      { ok: false, failure: "failed", message: "parser broke" },
      { ok: true, value: "C" },
    ]);
    expect(InThreadWorker.made.map((w) => w.terminated)).toEqual([true, false]);
    expect(trouble).toEqual(["deadline"]);
    expect(jobs.pending).toBe(0);
  });

  it("counts the deadline from when a job starts, not from when it was queued", async () => {
    const jobs = new WorkerJobs<string, string>({ create: () => inThread(), deadlineMs: 300 });
    const first = jobs.run("slow");
    const second = jobs.run("x");
    await vi.advanceTimersByTimeAsync(299);
    expect(jobs.pending).toBe(2);
    await vi.advanceTimersByTimeAsync(10);
    expect(await first).toEqual({ ok: false, failure: "deadline" });
    expect(await second).toEqual({ ok: true, value: "X" });
  });

  it("runs a job's deadline from when its worker has loaded, and takes a worker that never loads as unavailable", async () => {
    const slowLoad = new WorkerJobs<string, string>({ create: () => inThread(2000), deadlineMs: 300 });
    const first = slowLoad.run("a");
    await vi.advanceTimersByTimeAsync(2100);
    expect(await first).toEqual({ ok: true, value: "A" });

    const trouble: string[] = [];
    const never = new WorkerJobs<string, string>({
      create: () => inThread(Infinity),
      deadlineMs: 300,
      startMs: 5000,
      onTrouble: (f) => trouble.push(f),
    });
    const stuck = never.run("a");
    await vi.advanceTimersByTimeAsync(4900);
    expect(never.pending).toBe(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(await stuck).toMatchObject({ ok: false, failure: "unavailable" });
    expect(await never.run("b")).toMatchObject({ ok: false, failure: "unavailable" });
    expect(trouble).toEqual(["unavailable"]);
    expect(InThreadWorker.made.at(-1)!.terminated).toBe(true);
  });

  it("takes an answer that came while the page's thread was held past the deadline, and still ends a stuck job", async () => {
    vi.useRealTimers();
    const jobs = new WorkerJobs<string, string>({ create: () => inThread(), deadlineMs: 50 });
    expect(await jobs.run("warm")).toEqual({ ok: true, value: "WARM" });
    const answered = jobs.run("a");
    // The thread is held just after the job went out, as by a long task of
    // the page: when it is free, the deadline's timer and the answer are both due.
    for (const until = performance.now() + 300; performance.now() < until; );
    expect(await answered).toEqual({ ok: true, value: "A" });
    expect(await jobs.run("slow")).toEqual({ ok: false, failure: "deadline" });
    expect(InThreadWorker.made.map((w) => w.terminated)).toEqual([true]);
  });

  it("a script that does not load makes every job, queued or later, fail as unavailable, told once", async () => {
    const trouble: string[] = [];
    let made = 0;
    const jobs = new WorkerJobs<string, string>({
      create: () => (made++, inThread(false)),
      deadlineMs: 300,
      onTrouble: (f) => trouble.push(f),
    });
    const queued = Promise.all([jobs.run("a"), jobs.run("b")]);
    await vi.advanceTimersByTimeAsync(10);
    expect((await queued).map((r) => r.ok === false && r.failure)).toEqual(["unavailable", "unavailable"]);
    expect(await jobs.run("c")).toMatchObject({ ok: false, failure: "unavailable" });
    expect([made, trouble]).toEqual([1, ["unavailable"]]);

    const throwing = new WorkerJobs<string, string>({ create: () => { throw new Error("no Worker here"); }, deadlineMs: 300 });
    expect(await throwing.run("a")).toMatchObject({ ok: false, failure: "unavailable" });
  });

  it("drops a waiting job whose signal aborted, and dispose ends the worker and what waits", async () => {
    const jobs = new WorkerJobs<string, string>({ create: () => inThread(), deadlineMs: 300 });
    const stale = new AbortController();
    const running = jobs.run("slow");
    const dropped = jobs.run("x", { signal: stale.signal });
    stale.abort();
    const after = jobs.run("y");
    await vi.advanceTimersByTimeAsync(400);
    expect(await dropped).toEqual({ ok: false, failure: "cancelled" });
    expect(await running).toEqual({ ok: false, failure: "deadline" });
    expect(await after).toEqual({ ok: true, value: "Y" });

    const held = jobs.run("slow");
    jobs.dispose();
    expect(await held).toEqual({ ok: false, failure: "cancelled" });
    expect(InThreadWorker.made.at(-1)!.terminated).toBe(true);
  });
});
