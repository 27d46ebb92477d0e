// What an answer's parts share as one document, on the page: the
// definitions each part is handed, asked of the worker once per finished
// part, and the footnotes, numbered across the answer and listed once at
// its end.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type MouseEvent } from "react";

import type { AnswerPart } from "./answerBlocks";
import { handOver, mayDefine, numberNotes, type HandOver, type ListedNote } from "./answerDocument";
import { findDefinitions, knownDefinitions } from "./answerJobs";
import type { AnswerPart as Verdict } from "./answerTree";

/** Gives the footnote calls under it their numbers. */
export const FootnoteNumbers = createContext<ReadonlyMap<string, number>>(new Map());

/**
 * A footnote call: its note's number in the whole answer, and a click shows
 * the note. The page's address is its route, so no fragment is followed:
 * the note is found in the answer the call is in.
 */
export function FootnoteCall({ label }: { label: string }) {
  const number = useContext(FootnoteNumbers).get(label);
  if (number === undefined) return <span>?</span>;
  const show = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    e.currentTarget.closest(".agent-markdown")?.querySelector(`.footnotes li[value="${number}"]`)?.scrollIntoView({ block: "nearest" });
  };
  return (
    <a href="#" className="agent-footnote-call" onClick={show}>
      {number}
    </a>
  );
}

export interface AnswerDocument {
  handed: HandOver[];
  /** A Markdown part tells what it draws now (undefined: nothing of the worker's). */
  shows: (start: number, verdict: Verdict | undefined) => void;
  notes: ListedNote[];
  /** Each called note's number, the same map while the numbers stay. */
  numbers: ReadonlyMap<string, number>;
}

export function useAnswerDocument(parts: AnswerPart[], streaming: boolean): AnswerDocument {
  const [, arrived] = useState(0);
  const [shown, setShown] = useState<ReadonlyMap<number, Verdict>>(() => new Map());
  const finished = streaming ? parts.length - 1 : parts.length;
  const asking = parts.filter((p, i) => i < finished && p.markdown && mayDefine(p.text) && knownDefinitions(p.text) === undefined);

  useEffect(() => {
    for (const p of asking) void findDefinitions(p.text).then(() => arrived((n) => n + 1));
  });

  const handed = handOver(parts, (i) => knownDefinitions(parts[i].text), streaming);
  const shows = useCallback((start: number, verdict: Verdict | undefined) => {
    setShown((old) => {
      if (old.get(start) === verdict) return old;
      const next = new Map(old);
      if (verdict === undefined) next.delete(start);
      else next.set(start, verdict);
      return next;
    });
  }, []);
  const { numbers, notes } = numberNotes(parts.map((p) => (p.markdown ? shown.get(p.start) : undefined)));
  // The calls are drawn again only when a number changed.
  const kept = useRef<{ key: string; numbers: ReadonlyMap<string, number> }>({ key: "", numbers });
  const key = JSON.stringify([...numbers]);
  if (kept.current.key !== key) kept.current = { key, numbers };
  return { handed, shows, notes, numbers: kept.current.numbers };
}
