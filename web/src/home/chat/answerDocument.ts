// An answer's parts read as one document. The worker parses each part on
// its own; this decides what a part is handed of the others (the
// definitions the parser found in them, for the labels the part may use)
// and numbers the footnotes across the answer, listing each note once.
//
// A streamed answer must not send its finished parts back to the worker
// each time another definition arrives. So while it streams, a part is
// handed only the definitions of the parts before it, which are known by
// the time it is finished; the definitions after it are handed once the
// answer has ended. A finished part is then parsed at most twice.
import type { AnswerPart } from "./answerBlocks";
import type { AnswerNote, Definition, AnswerPart as Verdict } from "./answerTree";

/** The definitions handed to one part, at most this many characters of labels and addresses. */
export const DEFINITIONS_LIMIT = 8 * 1024;
/** A label longer than this is no label. */
const LABEL_LIMIT = 999;

/** A label as references match it: white space collapsed, case folded. */
export function normalLabel(label: string): string {
  return label
    .replace(/[\t\n\r ]+/g, " ")
    .replace(/^ | $/g, "")
    .toLowerCase()
    .toUpperCase()
    .toLowerCase();
}

export interface Labels {
  links: Set<string>;
  notes: Set<string>;
}

/**
 * Every label `text` may use: each bracketed text without brackets inside,
 * as a link's label and, after a caret, a note's. More than it uses (code,
 * link texts), never less: a reference's label is always written so.
 */
export function labelsUsed(text: string): Labels {
  const labels: Labels = { links: new Set(), notes: new Set() };
  let open = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\\") i++;
    else if (c === "[") open = i;
    else if (c === "]" && open >= 0) {
      const raw = text.slice(open + 1, i);
      open = -1;
      if (raw.length > LABEL_LIMIT || raw.trim() === "") continue;
      // A label that runs over lines of a quote carries its quote marks in the text.
      for (const label of raw.includes("\n") ? [raw, raw.replace(/\n[ \t>]*/g, "\n")] : [raw]) {
        labels.links.add(normalLabel(label));
        if (label[0] === "^") labels.notes.add(normalLabel(label.slice(1)));
      }
    }
  }
  return labels;
}

// A streamed answer is handed over again on every drawing; its finished
// parts' texts stay the same, so their labels are read once.
const LABELS_KEPT = 256;
const labelsKept = new Map<string, Labels>();

function labelsOf(text: string): Labels {
  let labels = labelsKept.get(text);
  if (labels === undefined) {
    labels = labelsUsed(text);
    if (labelsKept.size >= LABELS_KEPT) labelsKept.delete(labelsKept.keys().next().value!);
    labelsKept.set(text, labels);
  }
  return labels;
}

/** Whether a text may hold a definition at all: each has "]:" right after its label. */
export const mayDefine = (text: string): boolean => text.includes("]:");

export interface HandOver {
  definitions: Definition[];
  /** The definitions of a part it may use are still to come from the worker. */
  waiting: boolean;
}

const keyOf = (d: Definition) => `${d.kind}:${d.label}`;

/**
 * What each part is handed. `found(i)`: the definitions the worker found in
 * part `i`, undefined while it has not said. Only finished Markdown parts
 * that may define are asked; the growing last part's definitions are left
 * out, as they would change every part with each piece.
 */
export function handOver(parts: AnswerPart[], found: (i: number) => Definition[] | undefined, streaming: boolean): HandOver[] {
  const finished = streaming ? parts.length - 1 : parts.length;
  const asks = parts.map((p, i) => i < finished && p.markdown && mayDefine(p.text));
  // The first definition of each label, and in which part, in answer order;
  // and the first part whose definitions are not yet known.
  const first = new Map<string, { part: number; definition: Definition }>();
  let unknownFrom = parts.length;
  for (let i = 0; i < parts.length; i++) {
    if (!asks[i]) continue;
    const defined = found(i);
    if (defined === undefined) {
      unknownFrom = Math.min(unknownFrom, i);
      continue;
    }
    for (const d of defined) if (!first.has(keyOf(d))) first.set(keyOf(d), { part: i, definition: d });
  }
  return parts.map((part, i) => {
    if (!part.markdown || !part.text.includes("[")) return { definitions: [], waiting: false };
    const used = labelsOf(part.text);
    // While the answer streams, a part takes what the parts up to it define.
    const upTo = streaming ? i : parts.length - 1;
    const definitions: Definition[] = [];
    let chars = 0;
    const take = (key: string) => {
      const at = first.get(key);
      if (!at || at.part === i || at.part > upTo) return;
      const d = at.definition;
      const size = d.label.length + (d.kind === "link" ? d.url.length + (d.title?.length ?? 0) : 0);
      if (chars + size > DEFINITIONS_LIMIT) return;
      chars += size;
      definitions.push(d);
    };
    for (const label of used.links) take(`link:${label}`);
    for (const label of used.notes) take(`note:${label}`);
    return { definitions, waiting: unknownFrom <= upTo };
  });
}

/** A note as the answer lists it. */
export interface ListedNote {
  label: string;
  number: number;
  tree: AnswerNote["tree"];
}

export interface AnswerNotes {
  /** Each called note's number, by label. */
  numbers: Map<string, number>;
  /** The notes called, in the order of their numbers. */
  notes: ListedNote[];
}

/**
 * Numbers the notes in the order they are first called across the answer
 * (then the notes that only notes call), each note its first definition.
 * `shown`: what each Markdown part draws now, in answer order.
 */
export function numberNotes(shown: (Verdict | undefined)[]): AnswerNotes {
  const byLabel = new Map<string, AnswerNote>();
  const order: string[] = [];
  const numbers = new Map<string, number>();
  const call = (label: string) => {
    if (numbers.has(label)) return;
    numbers.set(label, numbers.size + 1);
    order.push(label);
  };
  for (const verdict of shown) {
    if (verdict === undefined || !("tree" in verdict)) continue;
    for (const note of verdict.notes) if (!byLabel.has(note.label)) byLabel.set(note.label, note);
    for (const label of verdict.calls) call(label);
  }
  for (let i = 0; i < order.length; i++) for (const label of byLabel.get(order[i])?.calls ?? []) call(label);
  const notes: ListedNote[] = [];
  for (const label of order) {
    const note = byLabel.get(label);
    if (note) notes.push({ label, number: numbers.get(label)!, tree: note.tree });
  }
  return { numbers, notes };
}
