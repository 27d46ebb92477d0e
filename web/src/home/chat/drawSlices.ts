// Trees from the answer worker are drawn a frame's worth at a time. The
// page's thread pays for a tree in the commit that makes its elements and in
// the layout that follows, both in proportion to its new nodes; an answer
// drawn whole brings all its parts within a few milliseconds, and a dense
// part alone can hold thousands of boxes. So each frame takes at most about
// FRAME_NODES new nodes, over all parts, in the order they asked; a larger
// tree is shown a first piece of it at a time, in document order.
import type { Root, RootContent } from "hast";

/** New nodes drawn in one frame, over every part that waits. */
export const FRAME_NODES = 1_500;

type Node = Root | RootContent;

const sizes = new WeakMap<Node, number>();

/** How many nodes a tree holds, itself included. */
export function nodeCount(node: Node): number {
  const known = sizes.get(node);
  if (known !== undefined) return known;
  let n = 1;
  if ("children" in node) for (const child of node.children) n += nodeCount(child);
  sizes.set(node, n);
  return n;
}

/**
 * The first `count` nodes of `tree` in document order, each with the
 * ancestors it has: what a drawing of that many nodes shows. A subtree that
 * is whole in it is the same object as in `tree`, so that a later, larger
 * piece leaves what an earlier one drew as it was.
 */
export function treePrefix(tree: Root, count: number): Root {
  if (count >= nodeCount(tree)) return tree;
  let left = count - 1;
  const cut = <T extends Node>(node: T): T => {
    if (!("children" in node)) return node;
    const kept: RootContent[] = [];
    for (const child of node.children) {
      if (left <= 0) break;
      const size = nodeCount(child);
      if (size <= left) {
        kept.push(child);
        left -= size;
      } else {
        left--;
        kept.push(cut(child));
      }
    }
    return { ...node, children: kept };
  };
  return cut(tree);
}

/** Whether two nodes hold the same: their kind, tag, properties, text and children. */
function sameNode(a: Node, b: Node): boolean {
  if (a === b) return true;
  if (a.type !== b.type) return false;
  if ("value" in a && a.value !== (b as typeof a).value) return false;
  if (a.type === "element") {
    const other = b as typeof a;
    if (a.tagName !== other.tagName || JSON.stringify(a.properties) !== JSON.stringify(other.properties)) return false;
  }
  if (!("children" in a)) return true;
  const bc = (b as typeof a).children;
  return a.children.length === bc.length && a.children.every((child, i) => sameNode(child, bc[i]));
}

/**
 * `tree` with each top-level node that equals the one at its place in
 * `before` replaced by that one: a growing part's new tree repeats all but
 * its end, and what is the same object is not drawn again.
 */
export function reuseNodes(tree: Root, before: Root | null): Root {
  if (!before || before === tree) return tree;
  let reused = 0;
  const children = tree.children.map((node, i) => {
    const old = before.children[i];
    if (old === undefined || !sameNode(node, old)) return node;
    reused++;
    return old;
  });
  return reused === 0 ? tree : { ...tree, children };
}

interface Turn {
  nodes: number;
  go: () => void;
}

const turns: Turn[] = [];
/** Nodes granted since the last frame began. */
let spent = 0;
let frame: (() => void) | null = null;

const nextFrame = (run: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(run, 16);
  return () => clearTimeout(id);
};

function schedule(): void {
  frame ??= nextFrame(() => {
    frame = null;
    spent = 0;
    while (turns.length > 0 && (spent === 0 || spent + turns[0].nodes <= FRAME_NODES)) {
      const turn = turns.shift()!;
      spent += turn.nodes;
      turn.go();
    }
    if (turns.length > 0 || spent > 0) schedule();
  });
}

/**
 * Draws `nodes` new nodes now when this frame still has room for them and
 * nothing waits before them: true, and they count against the frame.
 */
export function drawNow(nodes: number): boolean {
  if (turns.length > 0 || (spent > 0 && spent + nodes > FRAME_NODES) || nodes > FRAME_NODES) return false;
  spent += nodes;
  schedule();
  return true;
}

/**
 * Runs `go` in the first frame with room for `nodes` new nodes, after every
 * turn asked for before it (a turn larger than a frame has one to itself).
 * Answers a function that withdraws the turn.
 */
export function drawLater(nodes: number, go: () => void): () => void {
  const turn = { nodes, go };
  turns.push(turn);
  schedule();
  return () => {
    const at = turns.indexOf(turn);
    if (at >= 0) turns.splice(at, 1);
  };
}

/** Tests: forgets every turn and the frame's count. */
export function resetDrawingForTests(): void {
  turns.length = 0;
  spent = 0;
  frame?.();
  frame = null;
}
