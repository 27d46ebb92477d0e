// A reply as the panel shows it: rendered from Markdown by the worker, its
// HTML sanitised here, or its text as it is wherever that cannot be had (the
// deadline, the size cap, a renderer that fails, no worker, no sanitiser).
// Nothing here waits on the worker beyond the job's deadline.
//
// A large reply is put in by parts, one per frame, each sanitised as it goes
// in: sanitising and laying out thousands of elements at once would hold
// the page for a long task. A new drawing of the same element keeps the
// parts that it leaves as they were, so a streamed reply only puts in what
// changed at its end.
import { WorkerJobs, type JobResult, type JobWorker } from "../services/workerJobs";
import type { ReplyHtml } from "./markdown";
import { nextFrame, type FrameRequest } from "./stream";

/**
 * A reply drawn: the HTML of its blocks as the renderer wrote them, with the
 * sanitiser that each part goes through on its way in and the text shown if
 * that fails; or text shown as it is.
 */
export type ReplyDrawing = { blocks: readonly string[]; sanitise: (html: string) => string; text: string } | { plain: string };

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
    const value = result.value as Partial<{ blocks: unknown; plain: unknown }> | null;
    const blocks = value?.blocks;
    if (!Array.isArray(blocks) || !blocks.every((b) => typeof b === "string")) return { plain: markdown };
    const guarded = (html: string) => {
      try {
        return sanitise(html);
      } catch (e) {
        log("[Office] 回复以纯文本显示:", e);
        throw e;
      }
    };
    return { blocks, sanitise: guarded, text: markdown };
  };
}

/**
 * About how many elements one part of a drawing holds: what the page
 * sanitises and lays out well within a frame's time. A single block larger
 * than this is a part of its own.
 */
export const PART_ELEMENTS = 250;

/** The blocks as parts: consecutive blocks joined, each part about `budget` elements. */
export function replyParts(blocks: readonly string[], budget = PART_ELEMENTS): string[] {
  const parts: string[] = [];
  let part = "";
  let elements = 0;
  for (const block of blocks) {
    part += block;
    elements += block.match(/<[a-zA-Z]/g)?.length ?? 0;
    if (elements >= budget) {
      parts.push(part);
      part = "";
      elements = 0;
    }
  }
  if (part !== "") parts.push(part);
  return parts;
}

export interface PaintOptions {
  /** Runs the next part in a later frame. */
  frame?: FrameRequest;
  /** Each part is put in inside it: the caller may keep its panel's scroll around it. */
  around?: (put: () => void) => void;
}

interface Painted {
  /** The parts in the element: their HTML from the renderer, and the nodes it became. */
  parts: { html: string; nodes: ChildNode[] }[];
  drawing: number;
}
const painted = new WeakMap<Element, Painted>();

/** Puts a drawing into its element: at once when it is small, by parts across frames when it is large. */
export function paintReply(element: Element, drawing: ReplyDrawing, options: PaintOptions = {}): void {
  const state = painted.get(element) ?? { parts: [], drawing: 0 };
  painted.set(element, state);
  const current = ++state.drawing;
  const around = options.around ?? ((put: () => void) => put());
  if ("plain" in drawing) {
    state.parts = [];
    around(() => paintPlain(element, drawing.plain));
    return;
  }
  const parts = replyParts(drawing.blocks);
  let kept = 0;
  while (kept < state.parts.length && kept < parts.length && state.parts[kept].html === parts[kept]) kept++;
  if (kept === 0) element.replaceChildren();
  for (const part of state.parts.splice(kept)) for (const node of part.nodes) node.remove();
  const put = (index: number) => {
    if (state.drawing !== current) return;
    if (index >= parts.length) return;
    let clean: string;
    try {
      clean = drawing.sanitise(parts[index]);
    } catch {
      state.parts = [];
      around(() => paintPlain(element, drawing.text));
      return;
    }
    const template = element.ownerDocument.createElement("template");
    template.innerHTML = clean;
    const nodes = [...template.content.childNodes];
    around(() => element.append(template.content));
    state.parts.push({ html: parts[index], nodes });
    if (index + 1 < parts.length) (options.frame ?? nextFrame)(() => put(index + 1));
  };
  if (kept === parts.length) {
    // The drawing is the one shown, or a shorter one: nothing to put in.
    return;
  }
  put(kept);
}

function paintPlain(element: Element, text: string): void {
  // As text, without a round through HTML: the page's style keeps its lines and blanks.
  const plain = element.ownerDocument.createElement("div");
  plain.className = "plain-reply";
  plain.textContent = text;
  element.replaceChildren(plain);
}
