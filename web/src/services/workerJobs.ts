// Work on outside text (agent answers, stored replies) runs in a Web Worker,
// one job at a time, each under a deadline: a parser that takes too long on
// what it was given is ended with its worker, a new worker takes the next
// job, and the caller shows that text another way. The main thread only
// posts the input and takes the answer.

/** What the runner needs of a worker; a DOM Worker has it. */
export interface JobWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export type JobFailure =
  /** The job ran past its deadline; its worker was ended. */
  | "deadline"
  /** The job's handler threw, or its answer could not be read. */
  | "failed"
  /** No worker could be started: every job fails so, now and later. */
  | "unavailable"
  /** Its signal was aborted before the job started. */
  | "cancelled";

export type JobResult<Out> = { ok: true; value: Out } | { ok: false; failure: JobFailure; message?: string };

export interface JobRunnerOptions {
  /** Starts a worker; may throw (no Worker, a script that fails to load). */
  create: () => JobWorker;
  /** How long one job may run once the worker has it. */
  deadlineMs: number;
  /**
   * How long a new worker may take to load its script before it is taken
   * as one that cannot start. A job's deadline only runs from then on: a
   * slow load is not its input's fault.
   */
  startMs?: number;
  /** Told once when workers cannot be had, and on each deadline, for the log. */
  onTrouble?: (failure: JobFailure, message: string) => void;
}

export interface RunOptions {
  /** A job still waiting when this aborts is dropped; one that runs goes on. */
  signal?: AbortSignal;
  /** Overrides the runner's deadline for this job. */
  deadlineMs?: number;
}

/** The messages between the runner and a worker. */
export interface JobRequest<In> {
  id: number;
  input: In;
}
export type JobReply<Out> = { id: number; ok: true; value: Out } | { id: number; ok: false; message: string };
/** A worker's first message: its script loaded. */
export const WORKER_READY = { ready: true } as const;

const START_MS = 10_000;
/**
 * A deadline's timer runs on the page's thread, after whatever the thread
 * was busy with. One that comes this late ran behind other work, and the
 * worker's answer may be waiting behind it: the job is judged again after
 * GRACE_MS, which a timer that comes on time shows the thread had free.
 */
const LATE_MS = 25;
const GRACE_MS = 50;

interface Waiting<In, Out> {
  input: In;
  options: RunOptions;
  resolve: (result: JobResult<Out>) => void;
}

export class WorkerJobs<In, Out> {
  private worker: JobWorker | null = null;
  private unavailable: string | null = null;
  private queue: Waiting<In, Out>[] = [];
  private running: (Waiting<In, Out> & { id: number; timer: ReturnType<typeof setTimeout>; started: boolean }) | null = null;
  private nextId = 1;
  // Workers that said they loaded: an error event from one of them is one
  // job's fault, and a fresh worker takes the next job. From one that did
  // not, the script does not load, and no worker of it will do better.
  private ready = new WeakSet<JobWorker>();

  constructor(private readonly options: JobRunnerOptions) {}

  run(input: In, options: RunOptions = {}): Promise<JobResult<Out>> {
    if (this.unavailable !== null) return Promise.resolve({ ok: false, failure: "unavailable", message: this.unavailable });
    if (options.signal?.aborted) return Promise.resolve({ ok: false, failure: "cancelled" });
    return new Promise((resolve) => {
      this.queue.push({ input, options, resolve });
      this.pump();
    });
  }

  /** Jobs waiting or running. */
  get pending(): number {
    return this.queue.length + (this.running ? 1 : 0);
  }

  /** Ends the worker; waiting and running jobs fail as cancelled. */
  dispose(): void {
    this.endWorker();
    const dropped = this.running ? [this.running, ...this.queue] : this.queue;
    this.running = null;
    this.queue = [];
    for (const job of dropped) job.resolve({ ok: false, failure: "cancelled" });
  }

  private pump(): void {
    while (this.running === null && this.queue.length > 0) {
      const job = this.queue.shift()!;
      if (job.options.signal?.aborted) {
        job.resolve({ ok: false, failure: "cancelled" });
        continue;
      }
      const worker = this.ensureWorker();
      if (worker === null) {
        job.resolve({ ok: false, failure: "unavailable", message: this.unavailable ?? undefined });
        continue;
      }
      const id = this.nextId++;
      const started = this.ready.has(worker);
      const timer = started ? this.deadline(id, job.options) : setTimeout(() => this.unstarted(worker), this.options.startMs ?? START_MS);
      this.running = { ...job, id, timer, started };
      try {
        worker.postMessage({ id, input: job.input } satisfies JobRequest<In>);
      } catch (e) {
        this.finish(id, { ok: false, failure: "failed", message: String(e) });
      }
    }
  }

  private ensureWorker(): JobWorker | null {
    if (this.worker) return this.worker;
    if (this.unavailable !== null) return null;
    try {
      const worker = this.options.create();
      worker.onmessage = (event) => this.answer(worker, event.data);
      worker.onerror = (event) => this.broken(worker, event);
      this.worker = worker;
      return worker;
    } catch (e) {
      this.giveUp(`worker could not be started: ${String(e)}`);
      return null;
    }
  }

  private answer(worker: JobWorker, data: unknown): void {
    if (worker !== this.worker) return;
    if (data && typeof data === "object" && "ready" in data) {
      this.ready.add(worker);
      const job = this.running;
      if (job && !job.started) {
        clearTimeout(job.timer);
        job.started = true;
        job.timer = this.deadline(job.id, job.options);
      }
      return;
    }
    const reply = data as { id?: unknown; ok?: unknown; value?: unknown; message?: unknown } | null;
    if (!reply || typeof reply.id !== "number" || !this.running || reply.id !== this.running.id) return;
    this.finish(reply.id, reply.ok === true ? { ok: true, value: reply.value as Out } : { ok: false, failure: "failed", message: String(reply.message) });
  }

  private broken(worker: JobWorker, event: unknown): void {
    if (worker !== this.worker) return;
    const message = describe(event);
    const started = this.ready.has(worker);
    this.endWorker();
    if (!started) this.giveUp(`worker failed to start: ${message}`);
    if (this.running) this.finish(this.running.id, { ok: false, failure: started ? "failed" : "unavailable", message });
  }

  private deadline(id: number, options: RunOptions): ReturnType<typeof setTimeout> {
    return this.expiry(id, options.deadlineMs ?? this.options.deadlineMs);
  }

  private expiry(id: number, ms: number): ReturnType<typeof setTimeout> {
    const due = performance.now() + ms;
    return setTimeout(() => this.expire(id, due), ms);
  }


  private unstarted(worker: JobWorker): void {
    if (worker !== this.worker) return;
    this.endWorker();
    this.giveUp(`worker did not start within ${this.options.startMs ?? START_MS} ms`);
    if (this.running) this.finish(this.running.id, { ok: false, failure: "unavailable", message: this.unavailable ?? undefined });
  }

  private expire(id: number, due: number): void {
    if (!this.running || this.running.id !== id) return;
    if (performance.now() - due > LATE_MS) {
      this.running.timer = this.expiry(id, GRACE_MS);
      return;
    }
    this.endWorker();
    this.options.onTrouble?.("deadline", "job ended at its deadline; its worker is started again");
    this.finish(id, { ok: false, failure: "deadline" });
  }

  private finish(id: number, result: JobResult<Out>): void {
    const job = this.running;
    if (!job || job.id !== id) return;
    clearTimeout(job.timer);
    this.running = null;
    job.resolve(result);
    this.pump();
  }

  private endWorker(): void {
    const worker = this.worker;
    this.worker = null;
    if (!worker) return;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
  }

  private giveUp(message: string): void {
    if (this.unavailable !== null) return;
    this.unavailable = message;
    this.options.onTrouble?.("unavailable", message);
    const waiting = this.queue;
    this.queue = [];
    for (const job of waiting) job.resolve({ ok: false, failure: "unavailable", message });
  }
}

function describe(event: unknown): string {
  if (event && typeof event === "object" && "message" in event && typeof event.message === "string" && event.message) return event.message;
  return "error event";
}

/** The worker's side: answers each request with `handle`'s value or its error. */
export function serveJobs<In, Out>(
  scope: { onmessage: ((event: MessageEvent) => void) | null; postMessage(message: unknown, transfer?: Transferable[]): void },
  handle: (input: In) => Out,
): void {
  scope.postMessage(WORKER_READY);
  scope.onmessage = (event: MessageEvent) => {
    const request = event.data as JobRequest<In>;
    let reply: JobReply<Out>;
    try {
      reply = { id: request.id, ok: true, value: handle(request.input) };
    } catch (e) {
      reply = { id: request.id, ok: false, message: e instanceof Error ? e.message : String(e) };
    }
    scope.postMessage(reply);
  };
}
