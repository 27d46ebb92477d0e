// A worker in the test's own thread: `serveJobs` on one side, the runner on
// the other, messages crossing in tasks as they do between threads. A job
// whose answer is `HELD` sends nothing back, as a parser stuck in a loop; a
// handler that takes long holds the thread, as a slow parser holds its
// worker's, and its answer is lost if the runner ended the worker meanwhile.
import { serveJobs, type JobWorker } from "../services/workerJobs";

export const HELD = "held";

export class InThreadWorker<In, Out> implements JobWorker {
  static made: InThreadWorker<unknown, unknown>[] = [];
  onmessage: JobWorker["onmessage"] = null;
  onerror: JobWorker["onerror"] = null;
  terminated = false;
  private scope = {
    onmessage: null as ((event: MessageEvent) => void) | null,
    postMessage: (message: unknown): void => {
      if ((message as { value?: unknown }).value === HELD) return;
      setTimeout(() => !this.terminated && this.onmessage?.({ data: message }), 0);
    },
  };
  // Messages that came before the script loaded wait for it, as in a worker.
  private inbox: unknown[] = [];

  /** `loads`: false, the script fails to load; a number, it runs that many ms after the worker is made (never: Infinity). */
  constructor(handle: (input: In) => Out, loads: boolean | number = true) {
    InThreadWorker.made.push(this as InThreadWorker<unknown, unknown>);
    const load = () => {
      if (this.terminated) return;
      serveJobs(this.scope, handle);
      for (const message of this.inbox.splice(0)) this.scope.onmessage!({ data: message } as MessageEvent);
    };
    if (loads === true) load();
    else if (loads === false) setTimeout(() => this.onerror?.({ message: "script did not load" }), 0);
    else if (Number.isFinite(loads)) setTimeout(load, loads);
  }

  postMessage(message: unknown): void {
    setTimeout(() => {
      if (this.terminated) return;
      if (this.scope.onmessage) this.scope.onmessage({ data: message } as MessageEvent);
      else this.inbox.push(message);
    }, 0);
  }

  terminate(): void {
    this.terminated = true;
  }
}
