// The agent chat view. The frame keeps it mounted on every route and only
// hides it, so a streamed answer and the typed draft survive navigation.
import { Bubble, Prompts, Sender, Welcome, XProvider } from "@ant-design/x";
import { App as AntApp, theme as antTheme } from "antd";
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";

import { cloudClient } from "../../services/cloudClient";
import { listen } from "../../shell";
import { AnswerCard, loadMarkdown } from "./AnswerCard";
import { setAdapterPorts } from "./chatAdapter";
import { reloadCurrent, startWithNewTask, syncExternalSession, notHistorical } from "./chatActions";
import { chatOptions, useDarkMode, useStoredOptions, type PromptOption } from "./chatOptions";
import { chatItems, type ChatItem } from "./chatItems";
import { isLocalId } from "./chatRules";
import { chatSessionManager, chatVars, SESSION_LIST_REFRESH, useChatView } from "./chatState";
import { ModelButton } from "./ModelButton";
import { sendTurn, stopTurn } from "./runTurn";
import { StopSpinner } from "./StopSpinner";
import { CRON_JOB_COMPLETED } from "./useStream";
import "./chat.css";

export const EXTERNAL_SESSION_EVENT = "zoduz-external-session-updated";
/** An Enter this soon after a composition ends still belongs to it. */
const COMPOSITION_TAIL_MS = 150;
const MARKDOWN_PRELOAD_MS = 500;

function showList() {
  return chatSessionManager.forceRefreshSessionList().then((list) => {
    const view = useChatView.getState();
    view.setList(list);
    // A new task the service now knows under its own id stays the current chat.
    if (isLocalId(view.currentId) && !list.some((c) => c.id === view.currentId)) {
      const served = list.find((c) => c.sessionId === chatVars.currentSessionId);
      if (served) useChatView.setState({ currentId: served.id });
    }
  });
}

function useChatListeners(navigate: (path: string) => void) {
  useEffect(() => {
    const onRefresh = () => void showList().catch((e: unknown) => console.error("刷新 session 列表失败:", e));
    const onLocalExternal = (e: Event) => void syncExternalSession((e as CustomEvent).detail, navigate);
    window.addEventListener(SESSION_LIST_REFRESH, onRefresh);
    window.addEventListener(EXTERNAL_SESSION_EVENT, onLocalExternal);
    const stops = [
      listen<{ sessionId?: string; userId?: string; channel?: string }>(EXTERNAL_SESSION_EVENT, (e) =>
        void syncExternalSession(e.payload, navigate),
      ),
      listen(CRON_JOB_COMPLETED, () => {
        onRefresh();
        void reloadCurrent().catch((e: unknown) => console.error("刷新当前会话失败:", e));
      }),
    ];
    return () => {
      window.removeEventListener(SESSION_LIST_REFRESH, onRefresh);
      window.removeEventListener(EXTERNAL_SESSION_EVENT, onLocalExternal);
      for (const s of stops) void s.then((stop) => stop()).catch(() => undefined);
    };
  }, [navigate]);
}

function useCloudPrompts(): PromptOption[] | null {
  const [prompts, setPrompts] = useState<PromptOption[] | null>(null);
  useEffect(() => {
    cloudClient
      .recommendQuestionList({ body: {} })
      .then(({ data }) => {
        if (data?.success && Array.isArray(data.data))
          setPrompts(data.data.map((q) => ({ label: q.question, value: q.detailQuestion || q.question || "", emoji: q.emoji })));
      })
      .catch((e: unknown) => console.error("获取推荐问题失败:", e));
  }, []);
  return prompts;
}

/** Swallows the Enter that ends an input method's composition. */
function useCompositionGuard(visible: boolean) {
  const composing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const handlers = {
    onCompositionStartCapture: () => {
      clearTimeout(timer.current);
      composing.current = true;
    },
    onCompositionEndCapture: () => {
      timer.current = setTimeout(() => (composing.current = false), COMPOSITION_TAIL_MS);
    },
  };
  const onKeyDown = (e: KeyboardEvent): false | void => {
    if (!visible || e.key !== "Enter" || e.shiftKey) return;
    if (composing.current || e.nativeEvent.isComposing) {
      e.preventDefault();
      return false;
    }
  };
  return { handlers, onKeyDown };
}

/** One answer as the store holds it: a drawing of a streamed answer renders this and nothing else. */
function LiveAnswer({ id }: { id: string }) {
  const card = useChatView((s) => s.messages.find((m) => m.id === id)?.response);
  return card ? <AnswerCard card={card} /> : null;
}

const renderAnswer = (id: string) => <LiveAnswer id={id} />;
const withRender = (item: ChatItem) => (item.role === "ai" ? { ...item, contentRender: renderAnswer } : item);

const MessageList = memo(function MessageList({ items }: { items: ChatItem[] }) {
  return <Bubble.List items={items} autoScroll />;
});

/** The conversation; the list itself is rendered again only when a bubble comes, goes or changes. */
const ChatMessages = memo(function ChatMessages() {
  const messages = useChatView((s) => s.messages);
  const previous = useRef<ChatItem[]>([]);
  const items = chatItems(messages, previous.current, withRender);
  useEffect(() => {
    previous.current = items;
  });
  return <MessageList items={items} />;
});

export default function AgentChatView({ visible }: { visible: boolean }) {
  const navigate = useNavigate();
  const { modal } = AntApp.useApp();
  const dark = useDarkMode();
  const stored = useStoredOptions();
  const cloudPrompts = useCloudPrompts();
  const options = useMemo(() => chatOptions(stored, cloudPrompts), [stored, cloudPrompts]);
  // Only what this frame shows: the messages themselves change with every
  // drawing of a streamed answer and are the list's own business.
  const count = useChatView((s) => s.messages.length);
  const loading = useChatView((s) => s.loading);
  const currentId = useChatView((s) => s.currentId);
  const [draft, setDraft] = useState("");
  const guard = useCompositionGuard(visible);
  const xTheme = useMemo(() => ({ algorithm: dark ? antTheme.darkAlgorithm : antTheme.defaultAlgorithm }), [dark]);

  useEffect(() => {
    setAdapterPorts({
      apiBase: () => options.api.baseURL,
      showModelMissing: () =>
        void modal.confirm({
          title: "模型未配置",
          content: "请先在设置中选择一个可用模型",
          okText: "前往设置",
          cancelText: "稍后处理",
        }),
    });
  }, [modal, options.api.baseURL]);

  useChatListeners(navigate);

  // The answers' renderer, fetched once the window has painted.
  useEffect(() => {
    const t = setTimeout(() => void loadMarkdown().catch((e: unknown) => console.error("加载回答显示失败:", e)), MARKDOWN_PRELOAD_MS);
    return () => clearTimeout(t);
  }, []);

  useEffect(() => {
    void chatSessionManager.getSessionList().then((list) => useChatView.getState().setList(list));
    if (!useChatView.getState().currentId) startWithNewTask();
  }, []);

  // Messages loaded as history are shown once, then count as this page's own.
  useEffect(() => {
    const messages = useChatView.getState().messages;
    if (messages.some((m) => m.history)) useChatView.getState().setMessages(notHistorical(messages));
  }, [currentId, count]);

  const send = (text: string) => {
    const t = text.trim();
    if (!t) return;
    setDraft("");
    void sendTurn(t.slice(0, options.sender.maxLength));
  };

  return (
    <XProvider theme={xTheme}>
      <div className={dark ? "agent-chat agent-chat-dark" : "agent-chat"} hidden={!visible} data-chat={currentId} {...guard.handlers}>
        <div className="agent-chat-messages" id="agent-chat-messages">
          {count === 0 ? (
            <div className="agent-chat-welcome">
              <Welcome
                icon={<img src={options.welcome.avatar} alt="" width={48} height={48} />}
                title={options.welcome.greeting}
                description={options.welcome.description}
                variant="borderless"
              />
              <Prompts
                id="agent-chat-prompts"
                wrap
                items={options.welcome.prompts.map((p, i) => ({
                  key: `${i}`,
                  label: p.label,
                  icon: p.emoji ? <span className="kx-emoji">{p.emoji}</span> : undefined,
                  description: undefined,
                }))}
                onItemClick={({ data }) => send(options.welcome.prompts[Number(data.key)]?.value ?? "")}
              />
            </div>
          ) : (
            <ChatMessages />
          )}
        </div>
        <div className="agent-chat-input" id="agent-chat-input">
          <ModelButton />
          <Sender
            value={draft}
            onChange={(v) => setDraft(v.slice(0, options.sender.maxLength))}
            placeholder={options.sender.placeholder}
            loading={loading}
            onSubmit={send}
            onCancel={() => stopTurn(true)}
            onKeyDown={guard.onKeyDown}
            autoSize={{ minRows: 2, maxRows: 8 }}
            suffix={(actions, { components: { LoadingButton } }) =>
              loading ? <LoadingButton icon={<StopSpinner className="agent-stop-icon" />} /> : actions
            }
          />
        </div>
      </div>
    </XProvider>
  );
}
