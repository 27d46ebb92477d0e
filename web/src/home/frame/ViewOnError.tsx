// A view whose drawing throws (an answer of the agent service or the cloud in
// a shape it never expected) is replaced by a short notice with a retry, and
// the navigation and the other views go on. Without a boundary React takes
// the whole page down and the window stays blank until the next start.
import { Button } from "antd";
import { Component, type ReactNode } from "react";

import { logError } from "../../services/log";

interface Props {
  /** Names the view in the log. */
  name: string;
  /** A hidden view that failed shows nothing. */
  visible?: boolean;
  children?: ReactNode;
}

export class ViewOnError extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    void logError(`${this.props.name} 显示出错: ${error instanceof Error ? error.message : String(error)}`);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    if (this.props.visible === false) return null;
    return (
      <div className="home-view-failed" role="alert" data-view={this.props.name}>
        <p>页面显示出错</p>
        <Button onClick={() => this.setState({ failed: false })}>重新加载</Button>
      </div>
    );
  }
}
