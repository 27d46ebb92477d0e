// An answer cut into Markdown blocks, so that a streamed answer only parses
// its growing last block again, and each block judged before it reaches the
// Markdown parser: the parser recurses once per level of nesting and
// resolves brackets and emphasis in time that grows with the square of
// their number, so an answer built to be deep or dense (a remote chat
// partner can steer what the agent writes) is shown as plain text instead.

/** Markdown is rendered up to this many characters of an answer; the rest is plain text. */
export const MARKDOWN_LIMIT = 256 * 1024;
/**
 * ...and up to this many blocks: thousands of one-word paragraphs cost the
 * page far more to lay out as Markdown than the same text as plain text.
 */
export const BLOCKS_LIMIT = 1_500;
/** A block longer than this is plain text. */
export const BLOCK_LIMIT = 32 * 1024;
/**
 * The growing last block of a streamed answer is plain text past this size
 * until it is complete: it is parsed again on every drawing of the answer.
 */
export const STREAMING_BLOCK_LIMIT = 8 * 1024;
/** Block quotes, list items and indentation levels, and brackets open at once. */
export const NESTING_LIMIT = 24;
/** Quote marks and list markers in one block (list items cost time with the square of their number). */
export const CONTAINER_LIMIT = 1_500;
/** Table cell bars in one block. */
export const CELL_LIMIT = 3_000;
/** Runs of emphasis marks ("*", "_", "~") in one block. */
export const EMPHASIS_LIMIT = 600;

export interface AnswerBlock {
  /** Where the block starts in the answer's text. */
  start: number;
  text: string;
  /** False: shown as plain text. */
  markdown: boolean;
  /** Whether it holds a code fence (the only part that colouring changes). */
  fenced: boolean;
}

export interface AnswerPlan {
  blocks: AnswerBlock[];
  /** The text past MARKDOWN_LIMIT or BLOCKS_LIMIT, shown as plain text. */
  tail: string;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const FENCE_LINE = /^ {0,3}(?:`{3,}|~{3,})/m;

/** The fence a line opens, or null. A backtick fence's info text holds no backtick. */
function fenceOpen(line: string): string | null {
  const m = FENCE.exec(line);
  if (!m) return null;
  if (m[1][0] === "`" && line.slice(m[0].length).includes("`")) return null;
  return m[1];
}

function closesFence(line: string, fence: string): boolean {
  const m = FENCE.exec(line);
  return m !== null && m[1][0] === fence[0] && m[1].length >= fence.length && line.slice(m[0].length).trim() === "";
}

const isBlank = (line: string) => line.trim() === "";
const startsFlush = (line: string) => line.length > 0 && line[0] !== " " && line[0] !== "\t";

/**
 * The start offsets of the blocks of `text`, scanning from `from` (a block
 * start). A block ends at a blank line outside a code fence that a line
 * beginning at the margin follows: indented lines after a blank line still
 * belong to the list item or code block above them.
 */
function blockStarts(text: string, from: number): number[] {
  const starts = [from];
  let fence: string | null = null;
  let afterBlank = false;
  let pos = from;
  while (pos < text.length) {
    let end = text.indexOf("\n", pos);
    if (end < 0) end = text.length;
    const line = text.slice(pos, end);
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
    } else if (isBlank(line)) {
      afterBlank = true;
    } else {
      if (afterBlank && startsFlush(line) && pos > starts[starts.length - 1]) starts.push(pos);
      afterBlank = false;
      fence = fenceOpen(line);
    }
    pos = end + 1;
  }
  return starts;
}

/** How many containers a line opens: quote marks, list markers and two columns of indentation each. */
function containerDepth(line: string): number {
  let depth = 0;
  let i = 0;
  let columns = 0;
  for (;;) {
    const lead = i;
    while (i < line.length && (line[i] === " " || line[i] === "\t")) {
      columns += line[i] === "\t" ? 4 : 1;
      i++;
    }
    if (lead === 0) depth += Math.floor(columns / 2);
    const c = line[i];
    if (c === ">") {
      depth++;
      i++;
      continue;
    }
    if ((c === "-" || c === "*" || c === "+") && (i + 1 >= line.length || line[i + 1] === " " || line[i + 1] === "\t")) {
      depth++;
      i++;
      continue;
    }
    const digits = /^\d{1,9}[.)](?=[ \t]|$)/.exec(line.slice(i, i + 11));
    if (digits) {
      depth++;
      i += digits[0].length;
      continue;
    }
    return depth;
  }
}

/** Whether a block is safe for the Markdown parser. */
export function fitsMarkdown(block: string): boolean {
  if (block.length > BLOCK_LIMIT) return false;
  let fence: string | null = null;
  let brackets = 0;
  let emphasis = 0;
  let containers = 0;
  let cells = 0;
  for (const line of block.split("\n")) {
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
      continue;
    }
    fence = fenceOpen(line);
    if (fence !== null) continue;
    const depth = containerDepth(line);
    containers += depth;
    if (depth > NESTING_LIMIT || containers > CONTAINER_LIMIT) return false;
    for (let i = 0; i < line.length; i++) {
      const c = line[i];
      if (c === "\\") i++;
      else if (c === "[") {
        if (++brackets > NESTING_LIMIT) return false;
      } else if (c === "]") brackets = Math.max(0, brackets - 1);
      else if (c === "|") {
        if (++cells > CELL_LIMIT) return false;
      }
      else if (c === "*" || c === "_" || c === "~") {
        while (line[i + 1] === c) i++;
        if (++emphasis > EMPHASIS_LIMIT) return false;
      }
    }
  }
  return true;
}

// A block ends with its last line, whose trailing spaces are its own (an
// indented code line's, a hard break's): only the blank lines after it go.
function trimEnd(s: string): string {
  let end = s.length;
  for (let i = s.length - 1; i >= 0; i--) {
    const c = s[i];
    if (c === "\n") end = i > 0 && s[i - 1] === "\r" ? i - 1 : i;
    else if (c !== " " && c !== "\t" && c !== "\r") break;
  }
  return s.slice(0, end);
}

/**
 * Plans answers as they grow. An answer that only grew since the last plan
 * is scanned again from the start of its last block; the blocks before it
 * are kept, with the same text, so that their rendering can be kept too.
 */
export class AnswerSplitter {
  private text = "";
  private blocks: AnswerBlock[] = [];

  /** `streaming`: the last block may still grow. */
  plan(text: string, streaming = false): AnswerPlan {
    let kept: AnswerBlock[] = [];
    let from = 0;
    if (this.blocks.length > 0 && text.startsWith(this.text)) {
      kept = this.blocks.slice(0, -1);
      from = this.blocks[this.blocks.length - 1].start;
    }
    const starts = blockStarts(text, from);
    const blocks = kept.concat(
      starts.map((start, i) => {
        const body = trimEnd(text.slice(start, i + 1 < starts.length ? starts[i + 1] : text.length));
        return { start, text: body, markdown: fitsMarkdown(body), fenced: FENCE_LINE.test(body) };
      }),
    );
    this.text = text;
    this.blocks = blocks;
    const cut = blocks.findIndex((b, i) => i >= BLOCKS_LIMIT || b.start + b.text.length > MARKDOWN_LIMIT);
    if (cut >= 0) return { blocks: blocks.slice(0, cut).filter((b) => b.text !== ""), tail: text.slice(blocks[cut].start) };
    const shown = blocks.filter((b) => b.text !== "");
    const last = shown[shown.length - 1];
    if (streaming && last && last.markdown && last.text.length > STREAMING_BLOCK_LIMIT)
      shown[shown.length - 1] = { ...last, markdown: false };
    return { blocks: shown, tail: "" };
  }
}

/** The plan of a whole text at once. */
export const planAnswer = (text: string): AnswerPlan => new AnswerSplitter().plan(text);

/** Consecutive Markdown blocks are parsed and drawn together up to about this many characters. */
export const PART_CHARS = 4 * 1024;

export interface AnswerPart {
  start: number;
  text: string;
  markdown: boolean;
  /** Whether its code blocks are coloured. */
  highlight: boolean;
}

/**
 * The plan's blocks gathered into parts, each parsed as one document: a
 * part starts at a plain block, after one, at a block that would take it
 * past PART_CHARS, or once the part before it has reached PART_CHARS. A
 * large block is its own part then: should it run out of time, only it is
 * plain text. Where a part ends depends only on the blocks in it and before
 * it, so the parts of a growing answer stay as they were but for its last two.
 */
export function answerParts(plan: AnswerPlan, streaming: boolean): AnswerPart[] {
  const parts: AnswerPart[] = [];
  let open: { start: number; texts: string[]; chars: number; fenced: boolean } | null = null;
  const close = () => {
    if (!open) return;
    const text = open.texts.join("\n\n");
    parts.push({ start: open.start, text, markdown: true, highlight: open.fenced });
    open = null;
  };
  for (const b of plan.blocks) {
    if (!b.markdown) {
      close();
      parts.push({ start: b.start, text: b.text, markdown: false, highlight: false });
      continue;
    }
    if (open && open.chars + b.text.length > PART_CHARS) close();
    open ??= { start: b.start, texts: [], chars: 0, fenced: false };
    open.texts.push(b.text);
    open.chars += b.text.length + 2;
    open.fenced ||= b.fenced;
    if (open.chars >= PART_CHARS) close();
  }
  close();
  const last = parts[parts.length - 1];
  // The growing part is coloured once the answer has ended: it would be coloured again on every piece.
  if (streaming && last) last.highlight = false;
  return parts;
}
