// A worker in the same thread for unit tests: `serveJobs` on one side, the
// runner on the other, messages crossing in tasks as they do between
// threads. A job can be held, as a parser stuck in a loop: its answer comes
// after the given time, or never.
import { serveJobs, type JobRequest, type JobWorker } from "../services/workerJobs";

export interface InThreadOptions<In> {
  /** false: the script fails to load; a number: it runs that many ms after the worker is made. */
  loads?: boolean | number;
  /** How long the answer to an input takes (Infinity: it never comes). */
  heldFor?: (input: In) => number;
}

export class InThreadWorker<In, Out> implements JobWorker {
  static made: InThreadWorker<unknown, unknown>[] = [];
  onmessage: JobWorker["onmessage"] = null;
  onerror: JobWorker["onerror"] = null;
  terminated = false;
  /** The inputs the worker has been given. */
  readonly inputs: In[] = [];
  /** How many answers the runner has been handed. */
  answered = 0;
  private early: unknown[] = [];
  private held = new Map<number, number>();
  private scope = {
    onmessage: null as ((event: MessageEvent) => void) | null,
    postMessage: (message: unknown): void => {
      const id = (message as { id?: unknown }).id;
      const delay = typeof id === "number" ? (this.held.get(id) ?? 0) : 0;
      if (delay === Infinity) return;
      setTimeout(() => {
        if (this.terminated) return;
        if (typeof id === "number") this.answered++;
        this.onmessage?.({ data: message });
      }, delay);
    },
  };

  constructor(handle: (input: In) => Out, private readonly options: InThreadOptions<In> = {}) {
    InThreadWorker.made.push(this as InThreadWorker<unknown, unknown>);
    const loads = options.loads ?? true;
    if (loads === true) serveJobs(this.scope, handle);
    else if (loads === false) setTimeout(() => this.onerror?.({ message: "script did not load" }), 0);
    else if (Number.isFinite(loads))
      setTimeout(() => {
        serveJobs(this.scope, handle);
        // Messages posted before the script ran wait for it, as in a real worker.
        for (const message of this.early.splice(0)) this.postMessage(message);
      }, loads);
  }

  postMessage(message: unknown): void {
    const request = message as JobRequest<In>;
    this.inputs.push(request.input);
    this.held.set(request.id, this.options.heldFor?.(request.input) ?? 0);
    setTimeout(() => {
      if (this.terminated) return;
      if (this.scope.onmessage) this.scope.onmessage({ data: message } as MessageEvent);
      else this.early.push(message);
    }, 0);
  }

  terminate(): void {
    this.terminated = true;
  }
}
