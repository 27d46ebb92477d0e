// The one chat of this page: the session manager, the running turn's
// control, and the state the chat view and the navigation list show.
import { create } from "zustand";

import { zoduzApi } from "../../services/zoduz";
import { navigationList, withoutRepeatedIds, type ChatRecord, type DisplayMessage } from "./chatRules";
import { ChatSessionManager, type ChatVars } from "./chatSessionManager";

/** The agent-service session of the next turn; every chat selection sets all three. */
export const chatVars: ChatVars = { currentSessionId: "", currentUserId: "default", currentChannel: "console" };

const memoryStorage = new Map<string, string>();
const browserStorage = {
  getItem: (k: string) => {
    try {
      return window.localStorage.getItem(k);
    } catch {
      return memoryStorage.get(k) ?? null;
    }
  },
  setItem: (k: string, v: string) => {
    try {
      window.localStorage.setItem(k, v);
    } catch {
      memoryStorage.set(k, v);
    }
  },
};

export const chatSessionManager = new ChatSessionManager({
  api: {
    listChats: () => zoduzApi.listChats(),
    getChat: (id) => zoduzApi.getChat(id),
    createChat: (c) => zoduzApi.createChat(c),
    updateChat: (id, c) => zoduzApi.updateChat(id, c),
    deleteChat: (id) => zoduzApi.deleteChat(id),
  },
  storage: browserStorage,
  vars: chatVars,
});

/** The running chat turn's abort controller and the view's loading switch. */
export const chatRequestControl = {
  abortController: null as AbortController | null,
  setInputLoadingFn: null as ((loading: boolean) => void) | null,
  setAbortController(c: AbortController) {
    this.abortController = c;
  },
  registerInputLoading(fn: (loading: boolean) => void) {
    this.setInputLoadingFn = fn;
  },
  /** Whether a turn is running right now. */
  running(): boolean {
    return this.abortController !== null && !this.abortController.signal.aborted;
  },
  handleCancel() {
    this.setInputLoadingFn?.(false);
    if (this.abortController && !this.abortController.signal.aborted) this.abortController.abort();
    this.abortController = null;
  },
  clearController() {
    this.abortController = null;
  },
  /** Forgets a turn's controller when the turn ends, unless a newer turn has registered its own. */
  release(c: AbortController) {
    if (this.abortController === c) this.abortController = null;
  },
};

interface ChatViewState {
  list: ChatRecord[];
  currentId: string;
  messages: DisplayMessage[];
  loading: boolean;
  setList(list: ChatRecord[]): void;
  select(chat: ChatRecord): void;
  setMessages(messages: DisplayMessage[] | ((m: DisplayMessage[]) => DisplayMessage[])): void;
  setLoading(loading: boolean): void;
}

export const useChatView = create<ChatViewState>()((set) => ({
  list: [],
  currentId: "",
  messages: [],
  loading: false,
  setList: (list) => set({ list: withoutRepeatedIds(list) }),
  select: (chat) => set({ currentId: chat.id, messages: chat.messages }),
  setMessages: (m) => set((s) => ({ messages: typeof m === "function" ? m(s.messages) : m })),
  setLoading: (loading) => set({ loading }),
}));

chatRequestControl.registerInputLoading((loading) => useChatView.getState().setLoading(loading));

/** The chats the navigation shows. */
export const useNavigationChats = () => useChatView((s) => s.list);
export { navigationList };

/** Fetches the list again and shows it. */
export async function refreshList(): Promise<void> {
  const list = await chatSessionManager.forceRefreshSessionList();
  useChatView.getState().setList(list);
}

export const SESSION_LIST_REFRESH = "session-list-refresh";
export const dispatchListRefresh = () => window.dispatchEvent(new Event(SESSION_LIST_REFRESH));

export const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
/** A turn or selection that cancels a running turn waits this long before it goes on. */
export const SWITCH_PAUSE_MS = 200;

/** Where the input box is, for putting the focus back after a switch. */
export function focusInput(): void {
  setTimeout(() => document.querySelector<HTMLTextAreaElement>("#agent-chat-input textarea, .agent-chat textarea")?.focus(), 0);
}
