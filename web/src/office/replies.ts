// A reply as the panel shows it: rendered from Markdown by the worker, its
// HTML sanitised here, or its text as it is wherever that cannot be had (the
// deadline, the size cap, a renderer that fails, no worker, no sanitiser).
// Nothing here waits on the worker beyond the job's deadline.
import { WorkerJobs, type JobResult, type JobWorker } from "../services/workerJobs";
import type { ReplyHtml } from "./markdown";

/** A reply drawn: sanitised HTML, or text shown as it is. */
export type ReplyDrawing = { html: string } | { plain: string };

export type DrawReply = (markdown: string, signal?: AbortSignal) => Promise<ReplyDrawing>;

/** How long the renderer may take on one reply (or one draft of it) once the worker has it. */
export const REPLY_DEADLINE_MS = 600;

type Log = (message: string, detail?: unknown) => void;

export interface ReplyJobs {
  run(markdown: string, options?: { signal?: AbortSignal }): Promise<JobResult<ReplyHtml>>;
}

/** The page's renderer: one worker, started again past a deadline. */
export function replyJobs(
  options: { create?: () => JobWorker; deadlineMs?: number; log?: Log } = {},
): WorkerJobs<string, ReplyHtml> {
  const log = options.log ?? ((m, d) => console.error(m, d));
  return new WorkerJobs<string, ReplyHtml>({
    create:
      options.create ??
      (() => new Worker(new URL("./reply.worker.ts", import.meta.url), { type: "module" }) as unknown as JobWorker),
    deadlineMs: options.deadlineMs ?? REPLY_DEADLINE_MS,
    onTrouble: (failure, message) =>
      log(failure === "unavailable" ? "[Office] 回复渲染器不可用，回复以纯文本显示:" : "[Office] 回复渲染超时，以纯文本显示:", message),
  });
}

/**
 * Draws replies through `jobs`; `sanitise` is null when the page has no
 * sanitiser, and every reply is plain text then.
 */
export function createReplyDrawer(jobs: ReplyJobs, sanitise: ((html: string) => string) | null, log: Log = (m, d) => console.warn(m, d)): DrawReply {
  if (sanitise === null) log("[Office] 没有净化脚本，回复以纯文本显示");
  return async (markdown, signal) => {
    if (sanitise === null || markdown === "") return { plain: markdown };
    const result = await jobs.run(markdown, { signal });
    if (!result.ok) {
      // The runner has told the log of a deadline and of a worker that cannot start.
      if (result.failure === "failed") log("[Office] 回复以纯文本显示:", result.message);
      return { plain: markdown };
    }
    const value = result.value as Partial<{ html: unknown; plain: unknown }> | null;
    if (typeof value?.html !== "string") return { plain: markdown };
    try {
      return { html: sanitise(value.html) };
    } catch (e) {
      log("[Office] 回复以纯文本显示:", e);
      return { plain: markdown };
    }
  };
}

/** Puts a drawing into its element. */
export function paintReply(element: Element, drawing: ReplyDrawing): void {
  if ("html" in drawing) {
    element.innerHTML = drawing.html;
    return;
  }
  // As text, without a round through HTML: the page's style keeps its lines and blanks.
  const plain = element.ownerDocument.createElement("div");
  plain.className = "plain-reply";
  plain.textContent = drawing.plain;
  element.replaceChildren(plain);
}
