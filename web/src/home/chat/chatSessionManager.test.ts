import { describe, expect, it } from "vitest";

import { navigationList } from "./chatRules";
import { ChatSessionManager, SESSIONS_KEY, type ChatApi, type ChatVars } from "./chatSessionManager";

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

function setup(api: Partial<ChatApi>, stored?: unknown) {
  const storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem(SESSIONS_KEY, JSON.stringify(stored));
  const vars: ChatVars = { currentSessionId: "", currentUserId: "default", currentChannel: "console" };
  let now = 1_765_000_000_000;
  const calls: string[] = [];
  const full: ChatApi = {
    listChats: async () => [],
    getChat: async () => ({}),
    createChat: async (c) => c,
    updateChat: async () => ({}),
    deleteChat: async () => ({}),
    ...api,
  };
  const traced: ChatApi = {
    listChats: () => (calls.push("list"), full.listChats()),
    getChat: (id) => (calls.push(`get ${id}`), full.getChat(id)),
    createChat: (c) => (calls.push("create"), full.createChat(c)),
    updateChat: (id, c) => (calls.push(`update ${id}`), full.updateChat(id, c)),
    deleteChat: (id) => (calls.push(`delete ${id}`), full.deleteChat(id)),
  };
  const manager = new ChatSessionManager({
    api: traced,
    storage,
    vars,
    now: () => now,
    sleep: async (ms) => void (now += ms),
  });
  return { manager, storage, vars, calls, advance: (ms: number) => (now += ms) };
}

describe("chat list", () => {
  it("shares one running fetch, keeps the list 5 s and falls back to the browser copy", async () => {
    let fail = false;
    const { manager, calls, advance } = setup(
      {
        listChats: async () => {
          if (fail) throw new Error("down");
          return [{ id: "c1", session_id: "s1", user_id: "default", channel: "console" }];
        },
      },
      [{ id: "9", name: "kept", sessionId: "x", userId: "default", channel: "console", messages: [], meta: {} }],
    );
    const [a, b] = await Promise.all([manager.getSessionList(), manager.getSessionList()]);
    expect(a.map((c) => c.id)).toEqual(["9", "c1"]);
    expect(b).toEqual(a);
    expect(calls).toEqual(["list"]);
    advance(4_999);
    await manager.getSessionList();
    expect(calls).toEqual(["list"]);
    advance(2);
    fail = true;
    expect((await manager.getSessionList()).map((c) => c.id)).toEqual(["9", "c1"]);
    expect(calls).toEqual(["list", "list"]);
  });

  it("opens a damaged browser copy: its entries made whole, those without an id left out", async () => {
    const { manager } = setup(
      { listChats: async () => [{ id: "c1", name: 7, session_id: "s1", updated_at: "2026-12-01T00:00:00" }] },
      [{ id: "1" }, { id: "2", name: 5, sessionId: null, meta: "x", messages: "y" }, { id: 3 }, null, "z", { id: "svc" }],
    );
    const whole = (id: string, sessionId: string, name = "New Chat") =>
      ({ id, name, sessionId, userId: "default", channel: "console", messages: [], meta: {} });
    expect(manager.snapshot()).toEqual([
      whole("1", "console:user:default:1"),
      whole("2", "console:user:default:2"),
      whole("svc", "svc"),
    ]);
    const list = await manager.forceRefreshSessionList();
    expect(list.map((c) => [c.id, c.name])).toEqual([["1", "New Chat"], ["2", "New Chat"], ["c1", "New Chat"]]);
    expect(navigationList(list).map((c) => c.id)).toEqual(["c1", "2", "1"]);
    expect((await manager.getSession("2")).sessionId).toBe("console:user:default:2");
  });

  it("a delete the service refuses still removes the chat", async () => {
    const { manager, storage } = setup({
      listChats: async () => [{ id: "c1", session_id: "s1" }],
      deleteChat: async () => {
        throw new Error("500");
      },
    });
    await manager.getSessionList();
    await manager.removeSession({ id: "c1" });
    expect(manager.snapshot()).toEqual([]);
    expect(JSON.parse(storage.getItem(SESSIONS_KEY) ?? "null")).toEqual([]);
  });

  it("finds an external chat on a later attempt and gives up after six", async () => {
    let lists = 0;
    const { manager, calls } = setup({
      listChats: async () => (++lists >= 3 ? [{ id: "ext", session_id: "we:1", user_id: "u", channel: "we_chat" }] : []),
    });
    expect(await manager.findLatestSessionId({ sessionId: "we:1", userId: "u", channel: "we_chat" })).toBe("ext");
    expect(lists).toBe(3);
    calls.length = 0;
    expect(await manager.findLatestSessionId({ sessionId: "nope", userId: "u", channel: "we_chat" })).toBeUndefined();
    expect(calls.filter((c) => c === "list")).toHaveLength(6);
  });

  it("a new task is local, first, and sets the window variables", async () => {
    const { manager, vars, calls } = setup({});
    const id = manager.prepareNewTask();
    expect(vars.currentSessionId).toBe(`console:user:default:${id}`);
    expect(manager.snapshot()[0]).toMatchObject({ id, name: "新任务" });
    const opened = await manager.getSession(id);
    expect(opened.sessionId).toBe(`console:user:default:${id}`);
    await manager.updateSession({ id, name: "changed" });
    expect(calls).toEqual([]);
  });

  it("opens a service chat with the list's identity and shares one load", async () => {
    const { manager, vars, calls } = setup({
      listChats: async () => [{ id: "c1", name: "周报", session_id: "s1", user_id: "u1", channel: "dingtalk" }],
      getChat: async () => ({ messages: [{ role: "user", content: [{ type: "text", text: "hi" }] }] }),
    });
    await manager.getSessionList();
    const [a] = await Promise.all([manager.getSession("c1"), manager.getSession("c1")]);
    expect(a).toMatchObject({ name: "周报", sessionId: "s1", userId: "u1", channel: "dingtalk" });
    expect(a.messages).toHaveLength(1);
    expect(vars).toEqual({ currentSessionId: "s1", currentUserId: "u1", currentChannel: "dingtalk" });
    expect(calls.filter((c) => c.startsWith("get"))).toEqual(["get c1"]);
  });

  const missing: { id: string | undefined; sessionPrefix: string }[] = [
    { id: undefined, sessionPrefix: "console:user:default:temp-" },
    { id: "null", sessionPrefix: "console:user:default:temp-" },
    { id: "console:abc", sessionPrefix: "console:abc" },
  ];
  for (const c of missing)
    it(`an unknown chat ${String(c.id)} opens empty`, async () => {
      const { manager } = setup({
        getChat: async () => {
          throw new Error("404");
        },
      });
      const opened = await manager.getSession(c.id);
      expect(opened.sessionId.startsWith(c.sessionPrefix)).toBe(true);
      expect(opened.messages).toEqual([]);
    });

  it("creates a chat in the service, and keeps it local when the service fails", async () => {
    let fail = false;
    const { manager } = setup({
      createChat: async (c) => {
        if (fail) throw new Error("down");
        return { ...(c as object), id: "srv1", name: "" };
      },
    });
    const made = await manager.createSession({ name: "  报告 " });
    expect(made).toMatchObject({ id: "srv1", name: "报告", userId: "default", channel: "console" });
    fail = true;
    const local = await manager.createSession({});
    expect(local.name).toBe("新任务");
    expect(/^\d+$/.test(local.id)).toBe(true);
    expect(manager.snapshot().map((c) => c.id)).toEqual([local.id, "srv1"]);
  });

  it("a chat that fails to load still becomes the session of the next turn", async () => {
    const { manager, vars } = setup({
      listChats: async () => [
        { id: "c1", session_id: "s1", user_id: "u1", channel: "dingtalk" },
        { id: "c2", session_id: "s2", user_id: "u2", channel: "feishu" },
      ],
      getChat: async (id) => {
        if (id === "c2") throw new Error("500");
        return { messages: [] };
      },
    });
    await manager.getSessionList();
    await manager.getSession("c1");
    const opened = await manager.getSession("c2");
    expect(opened).toMatchObject({ id: "c2", sessionId: "s2" });
    expect(vars).toEqual({ currentSessionId: "s2", currentUserId: "u2", currentChannel: "feishu" });
  });

  it("reloading a new task finds it under the service's id once the service lists its session", async () => {
    let listed: unknown[] = [];
    const { manager, calls } = setup({
      listChats: async () => listed,
      getChat: async () => ({ messages: [{ role: "user", content: [{ type: "text", text: "q" }] }] }),
    });
    const id = manager.prepareNewTask();
    // Not known to the service yet: nothing to reload, so the shown turns stay.
    expect(await manager.reloadSession(id)).toBeNull();
    expect(calls.filter((c) => c.startsWith("get"))).toEqual([]);
    listed = [{ id: "srv9", session_id: `console:user:default:${id}`, user_id: "default", channel: "console" }];
    const reloaded = await manager.reloadSession(id);
    expect(reloaded).toMatchObject({ id: "srv9", sessionId: `console:user:default:${id}` });
    expect(reloaded?.messages).toHaveLength(1);
  });
});
