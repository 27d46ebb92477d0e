// The page's side of the answer worker: one worker for the page, each part
// of an answer one job under a deadline, and the verdict on every finished
// part (its tree, or plain text) kept, so that a chat opened again draws at
// once and an answer that ran out of time is not parsed again.
import { logError } from "../../services/log";
import { WorkerJobs, type JobWorker } from "../../services/workerJobs";
import type { AnswerJob, AnswerPart } from "./answerTree";

/** How long the worker may take over one part before it is plain text. */
export const ANSWER_DEADLINE_MS = 600;
/** The verdicts kept, counted in the characters of their parts' texts. */
export const VERDICT_CHARS = 4 * 1024 * 1024;

type Runner = WorkerJobs<AnswerJob, AnswerPart>;

const startWorker = (): JobWorker =>
  new Worker(new URL("./answer.worker.ts", import.meta.url), { type: "module" }) as unknown as JobWorker;

let create: () => JobWorker = startWorker;
let deadlineMs = ANSWER_DEADLINE_MS;
let runner: Runner | null = null;
const verdicts = new Map<string, AnswerPart>();
let verdictChars = 0;

function jobs(): Runner {
  runner ??= new WorkerJobs<AnswerJob, AnswerPart>({
    create,
    deadlineMs,
    onTrouble: (failure, message) =>
      void logError(failure === "unavailable" ? `[answer] 回答显示为纯文本: ${message}` : `[answer] 一段回答超时，显示为纯文本: ${message}`),
  });
  return runner;
}

/** What identifies a job's verdict: everything the tree depends on. */
export function jobKey(job: AnswerJob): string {
  return `${job.highlight ? "h" : "-"}${job.definitions.length}:${job.definitions}${job.text}`;
}

/** The verdict on a part already drawn, as it was. */
export function knownVerdict(key: string): AnswerPart | undefined {
  const verdict = verdicts.get(key);
  if (verdict === undefined) return undefined;
  verdicts.delete(key);
  verdicts.set(key, verdict);
  return verdict;
}

export function rememberVerdict(key: string, verdict: AnswerPart): void {
  if (key.length > VERDICT_CHARS) return;
  if (!verdicts.has(key)) verdictChars += key.length;
  verdicts.delete(key);
  verdicts.set(key, verdict);
  for (const old of verdicts.keys()) {
    if (verdictChars <= VERDICT_CHARS) break;
    verdicts.delete(old);
    verdictChars -= old.length;
  }
}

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
      if (r.ok) return r.value;
      return r.failure === "cancelled" ? null : { plain: r.failure };
    })
    .then((verdict) => {
      if (verdict && options.remember) rememberVerdict(key, verdict);
      return verdict;
    });
}

/** Tests: how the worker is made and the deadline, with the verdicts forgotten. */
export function setAnswerWorkerForTests(make: (() => JobWorker) | null, deadline = ANSWER_DEADLINE_MS): void {
  runner?.dispose();
  runner = null;
  create = make ?? startWorker;
  deadlineMs = deadline;
  verdicts.clear();
  verdictChars = 0;
}
