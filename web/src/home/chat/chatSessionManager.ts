// The chat list: the agent service's chats plus the new tasks of this page,
// mirrored to the browser's local storage so a page without the service
// still shows the last list it knew.
import {
  isLocalId,
  isMissingId,
  localSessionId,
  LOCAL_SESSION_PREFIX,
  mergeLists,
  NEW_TASK_NAME,
  DEFAULT_CHAT_NAME,
  fromServiceChat,
  serviceList,
  storedRecord,
  toDisplayMessages,
  type ChatRecord,
  type ServiceChat,
} from "./chatRules";

export const SESSIONS_KEY = "agent-scope-runtime-webui-sessions";
export const CACHE_MS = 5_000;
export const FIND_ATTEMPTS = 6;
export const FIND_PAUSE_MS = 300;

/** The agent-service session the next chat turn belongs to. */
export interface ChatVars {
  currentSessionId: string;
  currentUserId: string;
  currentChannel: string;
}

export interface ChatApi {
  listChats(): Promise<unknown>;
  getChat(id: string): Promise<unknown>;
  createChat(chat: unknown): Promise<unknown>;
  updateChat(id: string, chat: unknown): Promise<unknown>;
  deleteChat(id: string): Promise<unknown>;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface ManagerPorts {
  api: ChatApi;
  storage: KeyValueStorage;
  vars: ChatVars;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

const copy = (list: ChatRecord[]) => list.map((c) => ({ ...c, meta: { ...c.meta }, messages: [...c.messages] }));

export class ChatSessionManager {
  private list: ChatRecord[] = [];
  private fetchedAt = 0;
  private running: Promise<ChatRecord[]> | null = null;
  private readonly cache = new Map<string, { chat: ChatRecord; at: number }>();
  private readonly loading = new Map<string, Promise<ChatRecord>>();
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(private readonly ports: ManagerPorts) {
    this.now = ports.now ?? Date.now;
    this.sleep = ports.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.list = this.stored();
  }

  get vars(): ChatVars {
    return this.ports.vars;
  }

  /** The list as last known, without a fetch. */
  snapshot(): ChatRecord[] {
    return copy(this.list);
  }

  async getSessionList(): Promise<ChatRecord[]> {
    if (this.running) return this.running;
    if (this.list.length > 0 && this.now() - this.fetchedAt < CACHE_MS) return copy(this.list);
    return this.fetchList();
  }

  async forceRefreshSessionList(): Promise<ChatRecord[]> {
    this.fetchedAt = 0;
    if (this.running) return this.running;
    return this.fetchList();
  }

  private fetchList(): Promise<ChatRecord[]> {
    const run = (async () => {
      try {
        const chats = await this.ports.api.listChats();
        this.list = mergeLists(this.list, serviceList(chats));
        this.store();
        this.fetchedAt = this.now();
      } catch (e) {
        console.error("获取会话列表失败:", e);
        this.list = this.stored();
      }
      return copy(this.list);
    })();
    this.running = run;
    void run.finally(() => {
      if (this.running === run) this.running = null;
    });
    return run;
  }

  private setVars(chat: Pick<ChatRecord, "sessionId" | "userId" | "channel">): void {
    this.ports.vars.currentSessionId = chat.sessionId;
    this.ports.vars.currentUserId = chat.userId;
    this.ports.vars.currentChannel = chat.channel;
  }

  /** A new empty chat with this id; the window variables take its values. */
  emptyChat(id: string): ChatRecord {
    const chat: ChatRecord = {
      id,
      name: DEFAULT_CHAT_NAME,
      sessionId: localSessionId(id),
      userId: "default",
      channel: "console",
      messages: [],
      meta: {},
    };
    this.setVars(chat);
    return chat;
  }

  async getSession(id: string | undefined | null): Promise<ChatRecord> {
    if (isMissingId(id)) return this.emptyChat(`temp-${this.now()}`);
    const key = String(id);
    const entry = this.list.find((c) => c.id === key);
    if (isLocalId(key)) {
      if (entry) {
        this.setVars(entry);
        return { ...entry, messages: [...entry.messages] };
      }
      return this.emptyChat(key);
    }
    const cached = this.cache.get(key);
    if (cached && this.now() - cached.at < CACHE_MS) {
      this.setVars(cached.chat);
      return { ...cached.chat };
    }
    const pending = this.loading.get(key);
    if (pending) return pending;
    const load = (async () => {
      try {
        const served = (await this.ports.api.getChat(key)) as ServiceChat | null;
        const from = this.list.find((c) => c.id === key);
        const chat: ChatRecord = {
          id: key,
          name: from?.name ?? key,
          sessionId: from?.sessionId || key,
          userId: from?.userId || "default",
          channel: from?.channel || "console",
          meta: from?.meta ?? {},
          messages: toDisplayMessages(served?.messages, Math.floor(this.now() / 1000)),
        };
        this.setVars(chat);
        this.cache.set(key, { chat, at: this.now() });
        return { ...chat };
      } catch (e) {
        console.error("获取会话失败:", e);
        // The next turn belongs to this chat, not to the one shown before.
        const from = this.list.find((c) => c.id === key);
        if (!from) return this.emptyChat(key);
        this.setVars(from);
        return { ...from, messages: [...from.messages] };
      } finally {
        this.loading.delete(key);
      }
    })();
    this.loading.set(key, load);
    return load;
  }

  /**
   * The chat as the service holds it now, loaded afresh. A new task still
   * under its local id is looked up by its session id, which the service
   * lists once its first turn has run; until then there is nothing to
   * reload (null), and what the page shows of it is all there is.
   */
  async reloadSession(id: string): Promise<ChatRecord | null> {
    let key = id;
    if (isLocalId(id)) {
      const local = this.list.find((c) => c.id === id);
      const sessionId = local?.sessionId || localSessionId(id);
      const list = await this.forceRefreshSessionList();
      const served = list.find((c) => !isLocalId(c.id) && c.sessionId === sessionId);
      if (!served) return null;
      key = served.id;
    }
    this.clearSessionCache(key);
    return this.getSession(key);
  }

  prepareNewTask(): string {
    const id = String(this.now());
    const sessionId = LOCAL_SESSION_PREFIX + id;
    this.setVars({ sessionId, userId: "default", channel: "console" });
    if (!this.list.some((c) => c.id === id)) {
      this.list.unshift({ id, name: NEW_TASK_NAME, sessionId, userId: "default", channel: "console", messages: [], meta: {} });
      this.store();
    }
    return id;
  }

  async createSession(chat: Partial<ChatRecord>): Promise<ChatRecord> {
    const name = chat.name?.trim() || NEW_TASK_NAME;
    const id = String(this.now());
    const nowText = new Date(this.now()).toISOString();
    const sessionId = LOCAL_SESSION_PREFIX + id;
    let made: ChatRecord;
    try {
      const reply = (await this.ports.api.createChat({
        session_id: sessionId,
        user_id: "default",
        channel: "console",
        name,
        meta: { created_at: nowText, updated_at: nowText },
      })) as ServiceChat;
      made = fromServiceChat(reply);
      if (!reply.name) made.name = name;
      made.meta.created_at = reply.created_at ?? nowText;
      made.meta.updated_at = reply.updated_at ?? nowText;
      this.fetchedAt = this.now();
    } catch (e) {
      console.error("创建会话失败:", e);
      made = {
        id,
        name,
        sessionId,
        userId: "default",
        channel: "console",
        messages: [],
        meta: { created_at: nowText, updated_at: nowText },
      };
    }
    this.list = [made, ...this.list.filter((c) => c.id !== made.id)];
    chat.id = made.id;
    this.setVars(made);
    this.store();
    return { ...made };
  }

  async updateSession(chat: Partial<ChatRecord> & { id: string }): Promise<void> {
    chat.messages = [];
    if (isLocalId(chat.id)) return;
    const held = await this.getSession(chat.id);
    const body: Record<string, unknown> = {
      id: held.id,
      session_id: held.sessionId,
      user_id: held.userId,
      channel: held.channel,
    };
    if (held.name) body.name = held.name;
    if (held.meta) body.meta = held.meta;
    await this.ports.api.updateChat(chat.id, body);
    this.list = this.list.map((c) => (c.id === chat.id ? { ...c, ...chat, messages: [] } : c));
    this.store();
  }

  async removeSession(chat: Partial<ChatRecord>): Promise<void> {
    const id = chat.id;
    if (!id) return;
    if (!isLocalId(id)) {
      try {
        await this.ports.api.deleteChat(id);
        this.fetchedAt = this.now();
      } catch (e) {
        // The user asked for it gone; a service that failed to forget it
        // must not keep it on the screen.
        console.error("删除会话失败:", e);
      }
    }
    this.list = this.list.filter((c) => c.id !== id);
    this.cache.delete(id);
    this.store();
  }

  touchSession(id: string): void {
    const nowText = new Date(this.now()).toISOString();
    for (const c of this.list) {
      if (c.id !== id && c.sessionId !== id) continue;
      c.meta = { ...c.meta, updated_at: nowText, _sort_updated_at: nowText };
      const cached = this.cache.get(c.id);
      if (cached) cached.chat.meta = { ...cached.chat.meta, updated_at: nowText, _sort_updated_at: nowText };
    }
    this.store();
  }

  async findLatestSessionId(which: { sessionId: string; userId: string; channel: string }): Promise<string | undefined> {
    for (let attempt = 0; attempt < FIND_ATTEMPTS; attempt++) {
      if (attempt > 0) await this.sleep(FIND_PAUSE_MS);
      const list = await this.forceRefreshSessionList();
      const found = list.find(
        (c) => c.sessionId === which.sessionId && c.userId === which.userId && c.channel === which.channel,
      );
      if (found) return found.id;
    }
    return undefined;
  }

  clearSessionCache(id?: string): void {
    if (id === undefined) this.cache.clear();
    else this.cache.delete(id);
  }

  invalidateCache(): void {
    this.cache.clear();
    this.fetchedAt = 0;
  }

  private stored(): ChatRecord[] {
    try {
      const text = this.ports.storage.getItem(SESSIONS_KEY);
      const value: unknown = text ? JSON.parse(text) : [];
      if (!Array.isArray(value)) return [];
      return value.map(storedRecord).filter((c): c is ChatRecord => c !== null);
    } catch {
      return [];
    }
  }

  private store(): void {
    try {
      this.ports.storage.setItem(SESSIONS_KEY, JSON.stringify(this.list.map((c) => ({ ...c, messages: [] }))));
    } catch (e) {
      console.error("保存会话列表失败:", e);
    }
  }
}
