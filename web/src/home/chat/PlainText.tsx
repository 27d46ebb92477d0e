// Text shown as it stands, and the fallback to it when a rendering fails.
import { Component, memo, type ReactNode } from "react";

/**
 * A long text is drawn as pieces of about this many characters, each cut
 * after a line break. A text that grows as it streams in then only lays out
 * its last piece again, not the whole text on every drawing.
 */
export const PLAIN_PIECE_CHARS = 4096;

/** The pieces of `text`; where it is cut depends only on the text before the cut. */
export function plainPieces(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (text.length - start > PLAIN_PIECE_CHARS) {
    const cut = text.indexOf("\n", start + PLAIN_PIECE_CHARS);
    if (cut < 0) break;
    pieces.push(text.slice(start, cut + 1));
    start = cut + 1;
  }
  pieces.push(text.slice(start));
  return pieces;
}

// A piece keeps the line break it was cut after: a block's last line break
// starts no line of its own, so the pieces read as the whole text would.
const PlainPiece = memo(function PlainPiece({ text }: { text: string }) {
  return <div>{text}</div>;
});

export function PlainText({ text }: { text: string }) {
  if (text.length <= PLAIN_PIECE_CHARS) return <div className="agent-plain">{text}</div>;
  return (
    <div className="agent-plain">
      {plainPieces(text).map((piece, i) => (
        <PlainPiece key={i} text={piece} />
      ))}
    </div>
  );
}

/** Whatever a block's rendering throws, the block is shown as its text until it changes. */
export class PlainOnError extends Component<{ text: string; children?: ReactNode }, { failed: boolean; text: string }> {
  state = { failed: false, text: this.props.text };

  static getDerivedStateFromProps(props: { text: string }, state: { text: string }) {
    return props.text !== state.text ? { failed: false, text: props.text } : null;
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error("回答显示为纯文本:", error);
  }

  render() {
    return this.state.failed ? <PlainText text={this.props.text} /> : this.props.children;
  }
}

