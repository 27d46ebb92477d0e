import { describe, expect, it } from "vitest";

import { externalSession, type InboundFrame } from "./externalSession";

describe("the conversation identity of an inbound message", () => {
  const cases: { name: string; frame: InboundFrame; want: [string, string, string] }[] = [
    { name: "a private WeChat message", frame: { cmd: "push_message", fromWsId: "ws-7", data: { sourceFrom: "we_chat" } }, want: ["we_chat:user:ws-7", "ws-7", "we_chat"] },
    { name: "no channel means WeChat", frame: { cmd: "push_message", fromWsId: "ws-7", data: { sourceFrom: "" } }, want: ["we_chat:user:ws-7", "ws-7", "we_chat"] },
    { name: "no sender is anonymous", frame: { cmd: "push_message", data: { sourceFrom: "qq" } }, want: ["qq:user:anonymous", "anonymous", "qq"] },
    { name: "a group message is the group's", frame: { cmd: "push_message", fromWsId: "ws-1", data: { isGroup: true, groupId: "g9" } }, want: ["we_chat:group:g9", "g9", "we_chat"] },
    { name: "a group without id: unknown group, the sender as user", frame: { cmd: "push_message", fromWsId: "ws-1", data: { isGroup: true } }, want: ["we_chat:group:unknown", "ws-1", "we_chat"] },
    { name: "a group without id or sender", frame: { cmd: "push_message", data: { isGroup: true } }, want: ["we_chat:group:unknown", "anonymous", "we_chat"] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const s = externalSession(c.frame);
      expect([s.sessionId, s.userId, s.channel]).toEqual(c.want);
    });
});
