// The page's side of the answer worker: one worker for the page, each part
// of an answer one job under a deadline, and the verdict on every finished
// part (its tree, or plain text) kept, so that a chat opened again draws at
// once and an answer that ran out of time is not parsed again. What a
// finished part defines is asked once and kept the same way.
import { logError } from "../../services/log";
import { WorkerJobs, type JobWorker } from "../../services/workerJobs";
import type { AnswerJob, AnswerPart, Definition, WorkerJob } from "./answerTree";

/** How long the worker may take over one part before it is plain text. */
export const ANSWER_DEADLINE_MS = 600;
/**
 * The kept verdicts, weighed in tree nodes: a node costs the page about a
 * hundred bytes or more, so this holds tens of megabytes, for a window that
 * may only be hidden.
 */
export const VERDICT_NODES = 300_000;
/** The kept definitions of parts, weighed the same way. */
export const DEFINITION_NODES = 50_000;
/** A key's characters weigh as a node for each this many. */
const CHARS_PER_NODE = 64;

type Runner = WorkerJobs<WorkerJob, AnswerPart | Definition[]>;

/** Values kept by key, the least recently used dropped first once their weight passes the budget. */
export class WeighedCache<V> {
  private readonly entries = new Map<string, { value: V; weight: number }>();
  private total = 0;

  constructor(private readonly budget: number) {}

  get weight(): number {
    return this.total;
  }

  get(key: string): V | undefined {
    const entry = this.entries.get(key);
    if (entry === undefined) return undefined;
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry.value;
  }

  /** `nodes`: what the value weighs; the key's characters are added to it. */
  set(key: string, value: V, nodes: number): void {
    const weight = nodes + Math.ceil(key.length / CHARS_PER_NODE);
    this.delete(key);
    if (weight > this.budget) return;
    this.entries.set(key, { value, weight });
    this.total += weight;
    for (const [old, entry] of this.entries) {
      if (this.total <= this.budget) break;
      this.entries.delete(old);
      this.total -= entry.weight;
    }
  }

  delete(key: string): void {
    const entry = this.entries.get(key);
    if (entry === undefined) return;
    this.entries.delete(key);
    this.total -= entry.weight;
  }

  clear(): void {
    this.entries.clear();
    this.total = 0;
  }
}

const startWorker = (): JobWorker =>
  new Worker(new URL("./answer.worker.ts", import.meta.url), { type: "module" }) as unknown as JobWorker;

let create: () => JobWorker = startWorker;
let deadlineMs = ANSWER_DEADLINE_MS;
let runner: Runner | null = null;
const verdicts = new WeighedCache<AnswerPart>(VERDICT_NODES);
const definitions = new WeighedCache<Definition[]>(DEFINITION_NODES);
const asked = new Map<string, Promise<Definition[]>>();

function jobs(): Runner {
  runner ??= new WorkerJobs<WorkerJob, AnswerPart | Definition[]>({
    create,
    deadlineMs,
    onTrouble: (failure, message) =>
      void logError(failure === "unavailable" ? `[answer] 回答显示为纯文本: ${message}` : `[answer] 一段回答超时，显示为纯文本: ${message}`),
  });
  return runner;
}

/** What identifies a job's verdict: everything the tree depends on. */
export function jobKey(job: AnswerJob): string {
  return `${job.highlight ? "h" : "-"}${JSON.stringify(job.definitions)}\n${job.text}`;
}

/** The verdict on a part already drawn, as it was. */
export function knownVerdict(key: string): AnswerPart | undefined {
  return verdicts.get(key);
}

export function rememberVerdict(key: string, verdict: AnswerPart): void {
  verdicts.set(key, verdict, "tree" in verdict ? verdict.nodes : 1);
}

/** How much the kept verdicts weigh, in nodes. */
export const verdictWeight = (): number => verdicts.weight;

/**
 * The part's verdict from the worker; null when `signal` dropped it before
 * it ran. `remember`: the part is finished, and its verdict is kept.
 */
export function renderPart(job: AnswerJob, options: { remember: boolean; signal?: AbortSignal }): Promise<AnswerPart | null> {
  const key = jobKey(job);
  const known = knownVerdict(key);
  if (known) return Promise.resolve(known);
  return jobs()
    .run(job, { signal: options.signal })
    .then((r): AnswerPart | null => {
      if (r.ok) return r.value as AnswerPart;
      return r.failure === "cancelled" ? null : { plain: r.failure };
    })
    .then((verdict) => {
      if (verdict && options.remember) rememberVerdict(key, verdict);
      return verdict;
    });
}

/** The definitions the parser found in a finished part's text, if it has been asked. */
export function knownDefinitions(text: string): Definition[] | undefined {
  return definitions.get(text);
}

/**
 * Asks the worker once which definitions `text` holds. A part it could not
 * read in time holds none: it is plain text.
 */
export function findDefinitions(text: string): Promise<Definition[]> {
  const known = definitions.get(text);
  if (known) return Promise.resolve(known);
  let pending = asked.get(text);
  if (pending) return pending;
  pending = jobs()
    .run({ definitionsOf: text })
    .then((r) => {
      const found = r.ok && Array.isArray(r.value) ? r.value : [];
      definitions.set(text, found, found.length + 1);
      asked.delete(text);
      return found;
    });
  asked.set(text, pending);
  return pending;
}

/** Tests: how the worker is made and the deadline, with the verdicts forgotten. */
export function setAnswerWorkerForTests(make: (() => JobWorker) | null, deadline = ANSWER_DEADLINE_MS): void {
  runner?.dispose();
  runner = null;
  create = make ?? startWorker;
  deadlineMs = deadline;
  verdicts.clear();
  definitions.clear();
  asked.clear();
}
