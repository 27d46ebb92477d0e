// The agent's text as Markdown with the GitHub extensions. Agent output is
// never markup of ours, and the page's thread never parses it: the answer
// worker turns each part of an answer into a sanitised tree, and the page
// only draws trees. Links only go to http, https and mailto addresses
// through the system opener, remote images wait for the user's click, and
// whatever the worker could not turn into a tree in time, or only into one
// far too large, is plain text.
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { memo, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import type { Root, RootContent } from "hast";
import { toJsxRuntime, type Components } from "hast-util-to-jsx-runtime";
import "highlight.js/styles/github.css";

import { openUrl } from "../../services/app";
import { isAllowedLink } from "../../services/answerLinks";
import { AnswerSplitter, answerParts, type AnswerPart } from "./answerBlocks";
import { jobKey, knownVerdict, rememberVerdict, renderPart } from "./answerJobs";
import { FootnoteCall, FootnoteNumbers, useAnswerDocument } from "./AnswerNotes";
import type { AnswerJob, Definition, AnswerPart as Verdict } from "./answerTree";
import { answerImage } from "./answerUrls";
import { drawLater, drawNow, FRAME_NODES, nodeCount, reuseNodes, treePrefix } from "./drawSlices";
import { PlainOnError, PlainText } from "./PlainText";

const open = (e: MouseEvent<HTMLAnchorElement>) => {
  e.preventDefault();
  const href = e.currentTarget.getAttribute("href");
  if (href && isAllowedLink(href)) void openUrl(href).catch((err: unknown) => console.error("打开链接失败:", err));
};

/** A remote image: its address until the user asks for the picture. */
function RemoteImage({ src, alt }: { src: string; alt: string }) {
  const [shown, setShown] = useState(false);
  if (shown) return <img src={src} alt={alt} referrerPolicy="no-referrer" />;
  const show = (e: MouseEvent) => {
    // Inside a link the click is for the picture, not for the link.
    e.preventDefault();
    e.stopPropagation();
    setShown(true);
  };
  return (
    <button type="button" className="agent-image-placeholder" title={src} onClick={show}>
      <span className="agent-image-label">{alt ? `图片：${alt}` : "图片"}（点击加载）</span>
      <span className="agent-image-address">{src}</span>
    </button>
  );
}

const components: Partial<Components> = {
  // A footnote call's text is its note's label, and its number the answer's.
  a: ({ href, children, ...rest }) =>
    "data-footnote-ref" in rest && typeof children === "string" ? (
      <FootnoteCall label={children} />
    ) : typeof href === "string" && isAllowedLink(href) ? (
      <a href={href} onClick={open} rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
  img: ({ src, alt }) => {
    const address = typeof src === "string" ? src : "";
    const text = typeof alt === "string" ? alt : "";
    const image = answerImage(address);
    if (image === "inline") return <img src={address} alt={text} />;
    if (image === "remote") return <RemoteImage src={address} alt={text} />;
    return <span>{text}</span>;
  },
};

const drawNode = (node: RootContent) =>
  toJsxRuntime({ type: "root", children: [node] }, { Fragment, jsx, jsxs, components, ignoreInvalidStyle: true, passKeys: true });

/** One top-level node of a tree, drawn again only when it is another node. */
const TreeNode = memo(function TreeNode({ node }: { node: RootContent }) {
  return drawNode(node);
});

/** A tree from the worker; a piece of a tree keeps the nodes it shares with the piece before it. */
const Tree = memo(function Tree({ tree }: { tree: Root }) {
  return tree.children.map((node, i) => <TreeNode key={i} node={node} />);
});

interface Drawing {
  /** The worker's tree, as it came. */
  source: Root | null;
  /** The tree being drawn (the worker's, with the nodes the drawing before had in common taken from it), and how many of its nodes are drawn. */
  tree: Root | null;
  count: number;
  /** What was drawn before it (a piece of the tree before), shown until its first piece is. */
  before: { tree: Root; count: number } | null;
}

/**
 * The piece of `source` drawn so far, or what was drawn before it, or null;
 * and whether all of it is drawn. Nodes that the drawing before it had are
 * taken as drawn already: a growing part's new tree mostly repeats its old
 * one, and the page keeps those elements.
 */
function useSlices(source: Root | null): { shown: { tree: Root; count: number } | null; done: boolean } {
  const [drawing, setDrawing] = useState<Drawing>({ source: null, tree: null, count: 0, before: null });
  let current = drawing;
  if (drawing.source !== source) {
    const before = drawing.tree && drawing.count > 0 ? { tree: treePrefix(drawing.tree, drawing.count), count: drawing.count } : drawing.before;
    const tree = source && reuseNodes(source, before?.tree ?? null);
    const start = tree ? Math.min(nodeCount(tree), (before?.count ?? 0) + FRAME_NODES) : 0;
    current = { source, tree, count: tree && drawNow(start - (before?.count ?? 0)) ? start : 0, before };
    setDrawing(current);
  }
  const { tree, count, before } = current;
  const total = tree ? nodeCount(tree) : 0;
  useEffect(() => {
    if (!tree || count >= total) return;
    const from = Math.max(count, before?.count ?? 0);
    const next = Math.min(total, from + FRAME_NODES);
    return drawLater(next - from, () => setDrawing((d) => (d.tree === tree ? { ...d, count: next, before: null } : d)));
  }, [tree, count, total, before]);
  const piece = useMemo(() => (tree && count > 0 ? { tree: treePrefix(tree, count), count } : null), [tree, count]);
  return { shown: piece ?? before, done: tree === null || count >= total };
}

/**
 * A new part of a streamed answer waits this long for its first tree before
 * it shows as text: the worker's tree mostly comes within a few
 * milliseconds, and the text laid out in the meantime would be laid out
 * again at once, as the tree. About one drawing of a streamed answer.
 */
export const FIRST_TREE_WAIT_MS = 80;
let firstTreeWaitMs = FIRST_TREE_WAIT_MS;

/** Tests: how long a new part of a streamed answer waits for its first tree. */
export function setFirstTreeWaitForTests(ms = FIRST_TREE_WAIT_MS): void {
  firstTreeWaitMs = ms;
}

/**
 * One part as Markdown. Until the worker's tree for its text is there, the
 * part keeps its last tree (an answer that grows shows what it had), or
 * shows its text the first time: at once when the answer is complete, a
 * while later when it streams in. A part that ran out of time, or made a
 * tree too large, stays plain text while it grows; it is tried again once
 * it is complete.
 */
const MarkdownPart = memo(function MarkdownPart({
  job,
  growing,
  waiting,
  start,
  shows,
}: {
  job: AnswerJob;
  growing: boolean;
  /** The definitions it may use are still to come: no job yet. */
  waiting: boolean;
  start: number;
  /** Tells the answer what the part draws, for its footnotes. */
  shows: (start: number, verdict: Verdict | undefined) => void;
}) {
  const key = jobKey(job);
  const [, arrived] = useState(0);
  const last = useRef<{ key: string; verdict: Verdict } | null>(null);
  // The text that last failed, and whether the part had stopped growing then.
  const failed = useRef<{ text: string; final: boolean } | null>(null);
  const kept = knownVerdict(key);
  const failure = failed.current;
  // A part that failed while it grew is tried once more when it is complete.
  const retry = !growing && failure !== null && !failure.final;
  const drawn = last.current?.key === key && !(retry && "plain" in last.current.verdict) ? last.current.verdict : undefined;
  let verdict = kept ?? drawn;
  if (kept !== undefined && last.current?.key !== key) last.current = { key, verdict: kept };
  if (verdict === undefined && failure !== null && !retry && job.text.startsWith(failure.text)) verdict = { plain: "failed before" };
  // A finished part keeps its verdict, however it came, for the next time its chat is opened.
  if (verdict !== undefined && kept === undefined && !growing) rememberVerdict(key, verdict);
  const pending = verdict === undefined;

  useEffect(() => {
    if (!pending || waiting) return;
    const stop = new AbortController();
    void renderPart(job, { remember: !growing, signal: stop.signal }).then((v) => {
      if (v === null) return;
      if ("plain" in v) failed.current = { text: job.text, final: !growing };
      // A finished drawing of an older text still beats none.
      last.current = { key, verdict: v };
      arrived((n) => n + 1);
    });
    return () => stop.abort();
    // The key is all of the job. A retry falls due when the answer ends
    // after a parse begun while it grew has failed, with nothing else changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, pending, waiting, retry]);

  const shown = verdict ?? last.current?.verdict;
  const [waited, setWaited] = useState(false);
  // Held until its first tree, or the wait, is over; a part with no job yet has no tree coming.
  const held = growing && !waiting && shown === undefined && !waited;
  useEffect(() => {
    if (!held) return;
    const wait = setTimeout(() => setWaited(true), firstTreeWaitMs);
    return () => clearTimeout(wait);
  }, [held]);
  // Only a tree with footnotes matters to the answer: the others change nothing there.
  const drawnTree = shown && "tree" in shown && (shown.calls.length > 0 || shown.notes.length > 0) ? shown : undefined;
  useEffect(() => shows(start, drawnTree), [shows, start, drawnTree]);
  useEffect(() => () => shows(start, undefined), [shows, start]);
  const slices = useSlices(shown && "tree" in shown ? shown.tree : null);
  const piece = shown && "tree" in shown ? slices.shown : null;
  // data-pending: the worker, or the drawing, has this text still to do.
  return (
    <div className="agent-block" data-pending={pending || !slices.done ? "" : undefined}>
      {piece ? (
        <PlainOnError text={job.text}>
          <Tree tree={piece.tree} />
        </PlainOnError>
      ) : held ? null : (
        <PlainText text={job.text} />
      )}
    </div>
  );
});

interface PartProps {
  part: AnswerPart;
  growing: boolean;
  definitions: Definition[];
  waiting: boolean;
  shows: (start: number, verdict: Verdict | undefined) => void;
}

const samePart = (a: PartProps, b: PartProps) =>
  a.growing === b.growing &&
  a.waiting === b.waiting &&
  a.shows === b.shows &&
  a.part.markdown === b.part.markdown &&
  a.part.highlight === b.part.highlight &&
  a.part.text === b.part.text &&
  JSON.stringify(a.definitions) === JSON.stringify(b.definitions);

/** One part, drawn again only when what it shows changes. */
const Part = memo(function Part({ part, growing, definitions, waiting, shows }: PartProps) {
  return part.markdown ? (
    <MarkdownPart
      job={{ text: part.text, definitions, highlight: part.highlight }}
      growing={growing}
      waiting={waiting}
      start={part.start}
      shows={shows}
    />
  ) : (
    <div className="agent-block">
      <PlainText text={part.text} />
    </div>
  );
}, samePart);

/** `streaming`: the answer is still growing. */
export function AnswerMarkdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const splitter = useRef<AnswerSplitter | null>(null);
  splitter.current ??= new AnswerSplitter();
  const plan = splitter.current.plan(text, streaming);
  const parts = answerParts(plan, streaming);
  const document = useAnswerDocument(parts, streaming);
  return (
    <div className="agent-markdown">
      <FootnoteNumbers.Provider value={document.numbers}>
        {parts.map((p, i) => (
          <Part
            key={p.start}
            part={p}
            growing={streaming && i === parts.length - 1}
            definitions={document.handed[i].definitions}
            waiting={document.handed[i].waiting}
            shows={document.shows}
          />
        ))}
        {plan.tail ? <PlainText key="tail" text={plan.tail} /> : null}
        {document.notes.length > 0 ? (
          <section className="footnotes" data-footnotes="">
            <h2 className="sr-only">Footnotes</h2>
            <ol>
              {document.notes.map((n) => (
                <li key={n.label} value={n.number}>
                  <Tree tree={n.tree} />
                </li>
              ))}
            </ol>
          </section>
        ) : null}
      </FootnoteNumbers.Provider>
    </div>
  );
}
