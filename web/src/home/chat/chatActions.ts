// What the user does with chats: a new task, choosing one, deleting one,
// and the chats that arrive from elsewhere.
import { localSessionId, type ChatRecord, type DisplayMessage } from "./chatRules";
import { reconnect, stopTurn, turnRunning } from "./runTurn";
import {
  chatRequestControl,
  chatSessionManager,
  chatVars,
  focusInput,
  pause,
  refreshList,
  SWITCH_PAUSE_MS,
  useChatView,
} from "./chatState";

const notHistorical = (messages: DisplayMessage[]) => messages.map((m) => ({ ...m, history: false }));

/**
 * Stops the turn still coming in and gives it a moment to let go. Called
 * only when one runs: otherwise there is nothing to wait for, and the chat is
 * shown at once (until it is, the route before it stays and the input box is
 * hidden).
 */
async function stopRunningTurn(): Promise<void> {
  stopTurn(false);
  await pause(SWITCH_PAUSE_MS);
}

function selectPrepared(id: string): void {
  const chat = chatSessionManager.snapshot().find((c) => c.id === id);
  useChatView.getState().setList(chatSessionManager.snapshot());
  if (chat) useChatView.getState().select(chat);
}

/** The view starts without a chat: a new task becomes the current one. */
export function startWithNewTask(): void {
  selectPrepared(chatSessionManager.prepareNewTask());
}

export async function startNewTask(navigate: (path: string) => void): Promise<void> {
  if (chatRequestControl.running()) {
    navigate("/ai-chat");
    return;
  }
  if (turnRunning()) await stopRunningTurn();
  selectPrepared(chatSessionManager.prepareNewTask());
  navigate("/ai-chat");
  focusInput();
}

export async function chooseChat(chat: ChatRecord, navigate: (path: string) => void): Promise<void> {
  if (chat.id === useChatView.getState().currentId) {
    navigate("/ai-chat");
    return;
  }
  if (turnRunning()) await stopRunningTurn();
  chatSessionManager.clearSessionCache(chat.id);
  chatVars.currentSessionId = chat.sessionId || localSessionId(chat.id);
  const opened = await chatSessionManager.getSession(chat.id);
  useChatView.getState().select(opened);
  navigate("/ai-chat");
  focusInput();
  // A question without an answer yet: the agent may still be writing it.
  if (opened.messages.at(-1)?.role === "user") void reconnect();
}

export async function deleteChat(chat: ChatRecord): Promise<void> {
  await chatSessionManager.removeSession(chat);
  useChatView.getState().setList(chatSessionManager.snapshot());
  if (useChatView.getState().currentId === chat.id) startWithNewTask();
}

/** Reloads the shown chat from the service, unless a turn is running. */
export async function reloadCurrent(): Promise<void> {
  const { currentId, loading } = useChatView.getState();
  if (!currentId || loading) return;
  const chat = await chatSessionManager.reloadSession(currentId);
  if (!chat || useChatView.getState().currentId !== currentId) return;
  if (chat.id !== currentId) useChatView.setState({ currentId: chat.id });
  useChatView.getState().setMessages(notHistorical(chat.messages));
}

/** A chat of another channel was updated: find it in the list and show it. */
export async function syncExternalSession(
  which: { sessionId?: string; userId?: string; channel?: string } | null | undefined,
  navigate: (path: string) => void,
): Promise<void> {
  if (!which?.sessionId || !which.userId || !which.channel) return;
  try {
    await refreshList();
    const id = await chatSessionManager.findLatestSessionId({
      sessionId: which.sessionId,
      userId: which.userId,
      channel: which.channel,
    });
    if (!id) return;
    useChatView.getState().setList(chatSessionManager.snapshot());
    chatSessionManager.clearSessionCache(id);
    const chat = await chatSessionManager.getSession(id);
    const messages = notHistorical(chat.messages);
    if (useChatView.getState().currentId !== id) useChatView.getState().select({ ...chat, messages });
    else useChatView.getState().setMessages(messages);
    navigate("/ai-chat");
  } catch (e) {
    console.error("同步外部渠道会话失败:", e);
  }
}

export { notHistorical };
