import { describe, expect, it } from "vitest";

import { chatItems, type ChatItem } from "./chatItems";
import type { DisplayMessage, ResponseCard } from "./chatRules";

const question = (id: string, text: string): DisplayMessage => ({
  id,
  role: "user",
  request: { input: [{ role: "user", type: "message", content: [{ type: "text", text }] }] },
});
const answer = (id: string, text: string, status = "in_progress"): DisplayMessage => ({
  id,
  role: "assistant",
  response: {
    status,
    created_at: 1,
    output: text ? [{ id: "m1", type: "message", role: "assistant", content: [{ type: "text", text }] }] : [],
  } as ResponseCard,
});
const tagged = (item: ChatItem) => ({ ...item });

describe("the conversation's list items", () => {
  const start = [question("q1", "第一个问题"), answer("a1", "回答", "completed"), question("q2", "第二个问题"), answer("a2", "")];
  const first = chatItems(start, [], tagged);

  it("are the questions' texts and the answers' ids", () => {
    expect(first.map((i) => [i.key, i.role, i.placement, i.content, Boolean(i.loading)])).toEqual([
      ["q1", "user", "end", "第一个问题", false],
      ["a1", "ai", "start", "a1", false],
      ["q2", "user", "end", "第二个问题", false],
      ["a2", "ai", "start", "a2", true],
    ]);
  });

  it("stay the same objects while answers only grow, and change where a bubble changes", () => {
    const cases: { name: string; messages: DisplayMessage[]; kept: boolean; changed: string[] }[] = [
      { name: "nothing new", messages: [...start], kept: true, changed: [] },
      { name: "an earlier answer drawn again", messages: [start[0], answer("a1", "回答", "completed"), start[2], start[3]], kept: true, changed: [] },
      { name: "the answer's first words", messages: [...start.slice(0, 3), answer("a2", "先到")], kept: false, changed: ["a2"] },
      { name: "a new question", messages: [...start, question("q3", "第三个")], kept: false, changed: ["q3"] },
      { name: "a message removed", messages: start.slice(0, 2), kept: false, changed: [] },
      { name: "another chat", messages: [question("x1", "别的"), answer("x2", "别的回答", "completed")], kept: false, changed: ["x1", "x2"] },
    ];
    for (const c of cases) {
      const items = chatItems(c.messages, first, tagged);
      expect(items === first, c.name).toBe(c.kept);
      const fresh = items.filter((item) => !first.includes(item)).map((i) => i.key);
      expect(fresh, c.name).toEqual(c.changed);
    }
    // Many drawings of a growing answer keep the list as it was.
    let items = chatItems([...start.slice(0, 3), answer("a2", "先")], first, tagged);
    const drawn = items;
    for (let n = 2; n < 50; n++) items = chatItems([...start.slice(0, 3), answer("a2", "先".repeat(n))], items, tagged);
    expect(items).toBe(drawn);
  });
});
