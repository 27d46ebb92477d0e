// The bubbles of the conversation as the message list takes them. A streamed
// answer changes many times a second; its bubble shows it by the answer's
// id and follows the answer by itself, so the list's items stay the same
// objects, in the same array, until a message comes or goes or an answer
// stops waiting for its first words.
import type { DisplayMessage } from "./chatRules";

export interface ChatItem {
  key: string;
  role: "user" | "ai";
  placement: "start" | "end";
  /** A question's text, or the id of the answer the bubble follows. */
  content: string;
  /** An answer that has nothing to show yet. */
  loading?: boolean;
}

const questionText = (m: DisplayMessage) => m.request?.input.map((i) => i.content.map((p) => p.text ?? "").join("\n")).join("\n") ?? "";

function itemOf(m: DisplayMessage): ChatItem {
  if (m.role === "user") return { key: m.id, role: "user", placement: "end", content: questionText(m) };
  const waiting = m.response?.status === "in_progress" && (m.response?.output.length ?? 0) === 0;
  return { key: m.id, role: "ai", placement: "start", content: m.id, loading: waiting };
}

const same = (a: ChatItem, b: ChatItem) =>
  a.key === b.key && a.role === b.role && a.content === b.content && Boolean(a.loading) === Boolean(b.loading);

/** The items of `messages`: each unchanged item, and the whole array when nothing changed, as before. */
export function chatItems<T extends ChatItem>(messages: DisplayMessage[], previous: T[], extend: (item: ChatItem) => T): T[] {
  let changed = messages.length !== previous.length;
  const items = messages.map((m, i) => {
    const item = itemOf(m);
    const before = previous[i];
    if (before && same(before, item)) return before;
    changed = true;
    return extend(item);
  });
  return changed ? items : previous;
}
