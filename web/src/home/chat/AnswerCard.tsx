// One answer of the agent: its reasoning folded away, tool calls as short
// lines, the reply as Markdown. Should any part of it fail to render, the
// card shows its texts plainly rather than taking the window down. The
// Markdown renderer is fetched after the window's first paint; until it is
// there, answers show as plain text.
import { ToolOutlined } from "@ant-design/icons";
import { Think } from "@ant-design/x";
import { lazy, Suspense } from "react";

import { messageText } from "./answerStream";
import type { ResponseCard } from "./chatRules";
import { PlainOnError, PlainText } from "./PlainText";

export const loadMarkdown = () => import("./AnswerMarkdown");
const LazyMarkdown = lazy(() => loadMarkdown().then((m) => ({ default: m.AnswerMarkdown })));

function AnswerMarkdown({ text, streaming }: { text: string; streaming: boolean }) {
  return (
    <Suspense fallback={<PlainText text={text} />}>
      <LazyMarkdown text={text} streaming={streaming} />
    </Suspense>
  );
}

function AnswerBody({ card, running }: { card: ResponseCard; running: boolean }) {
  return card.output.map((m, i) => {
    const key = m.id ?? String(i);
    const streaming = running && m.status !== "completed";
    if (m.type === "reasoning")
      return (
        <Think key={key} title={running ? "思考中" : "已思考"} loading={streaming} defaultExpanded={false}>
          <AnswerMarkdown text={messageText(m)} streaming={streaming} />
        </Think>
      );
    if (m.type === "plugin_call" || m.type === "plugin_call_output" || m.role === "tool")
      return (
        <div key={key} className="agent-tool-line">
          <ToolOutlined /> {m.type === "plugin_call_output" ? "工具结果" : "调用工具"}
        </div>
      );
    return <AnswerMarkdown key={key} text={messageText(m)} streaming={streaming} />;
  });
}

export function AnswerCard({ card }: { card: ResponseCard }) {
  const running = card.status === "in_progress" || card.status === "created";
  const texts = card.output.map(messageText).join("\n\n");
  return (
    <div className="agent-answer" data-status={card.status}>
      <PlainOnError text={texts}>
        <AnswerBody card={card} running={running} />
      </PlainOnError>
      {card.error ? <div className="agent-answer-error">{card.error}</div> : null}
      {card.status === "canceled" ? <div className="agent-answer-note">已停止</div> : null}
    </div>
  );
}
