// Text shown as it stands, and the fallback to it when a rendering fails.
import { Component, type ReactNode } from "react";

export const PlainText = ({ text }: { text: string }) => <div className="agent-plain">{text}</div>;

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

