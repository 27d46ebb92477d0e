// One chat turn against the agent service: the active-model check, the
// request, the tee of the streamed answer and the list refreshes around it.
import { loopbackFetch } from "../../services/loopbackFetch";
import { zoduzApi, zoduzUrl } from "../../services/zoduz";
import { useUserStore } from "../../stores/useUserStore";
import { chatBody, type ChatRequest } from "./answerStream";
import { chatRequestControl, chatSessionManager, chatVars, dispatchListRefresh } from "./chatState";

export const LIST_REFRESH_AFTER_HEAD_MS = 800;
export const LIST_REFRESH_AFTER_END_MS = 1_500;

export interface AdapterPorts {
  /** Opens the "模型未配置" dialog. */
  showModelMissing(): void;
  /** An api base URL from the chat options; empty: the agent service. */
  apiBase(): string;
}

let ports: AdapterPorts = { showModelMissing: () => undefined, apiBase: () => "" };

export function setAdapterPorts(p: Partial<AdapterPorts>): void {
  ports = { ...ports, ...p };
}

function linkedController(signal: AbortSignal | undefined): AbortController {
  const controller = new AbortController();
  if (signal) {
    if (signal.aborted) controller.abort();
    else signal.addEventListener("abort", () => controller.abort(), { once: true });
  }
  return controller;
}

async function modelConfigured(): Promise<boolean> {
  try {
    const active = (await zoduzApi.getActiveModels())?.active_llm;
    return Boolean(active?.provider_id && active?.model);
  } catch (e) {
    // A service that cannot say lets the turn try anyway.
    console.warn("获取当前模型失败:", e);
    return true;
  }
}

/**
 * What the page does once the answer has been read to its end. However the
 * turn ends (a broken stream as well), its controller is forgotten, or
 * "新任务" would take the turn for still running.
 */
async function afterAnswer(copy: ReadableStream<Uint8Array>, controller: AbortController): Promise<void> {
  try {
    const reader = copy.getReader();
    for (;;) {
      const { done } = await reader.read();
      if (done) break;
    }
  } catch {
    return;
  } finally {
    chatRequestControl.release(controller);
  }
  void useUserStore.getState().getUserInfo();
  if (chatVars.currentSessionId) chatSessionManager.touchSession(chatVars.currentSessionId);
  dispatchListRefresh();
  setTimeout(dispatchListRefresh, LIST_REFRESH_AFTER_END_MS);
}

export async function fetchTurn(request: ChatRequest): Promise<Response> {
  const controller = linkedController(request.signal);
  chatRequestControl.setAbortController(controller);

  if (!(await modelConfigured())) {
    chatRequestControl.release(controller);
    ports.showModelMissing();
    return new Response(JSON.stringify({ error: "Model not configured", message: "Please configure a model first" }), {
      status: 400,
      headers: { "Content-Type": "application/json" },
    });
  }
  if (!request.input || request.input.length === 0) {
    chatRequestControl.release(controller);
    return new Response(null, { status: 200, headers: { "Content-Type": "text/event-stream" } });
  }

  let reply: Response;
  try {
    reply = await loopbackFetch(ports.apiBase() || zoduzUrl("/console/chat"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(chatBody(request, chatVars)),
      signal: controller.signal,
    });
  } catch (e) {
    chatRequestControl.release(controller);
    throw e;
  }
  setTimeout(dispatchListRefresh, LIST_REFRESH_AFTER_HEAD_MS);
  if (!reply.body) {
    chatRequestControl.release(controller);
    return reply;
  }
  const [shown, read] = reply.body.tee();
  void afterAnswer(read, controller);
  return new Response(shown, { status: reply.status, statusText: reply.statusText, headers: reply.headers });
}

/** Stops the agent's work on a chat. */
export async function cancelTurn({ session_id }: { session_id: string }): Promise<void> {
  try {
    await zoduzApi.stopChat(session_id);
  } catch (e) {
    console.error("停止对话失败:", e);
  }
}

/** Follows an answer the agent is still producing for a chat. */
export function reconnectTurn({ session_id, signal }: { session_id: string; signal?: AbortSignal }): Promise<Response> {
  return loopbackFetch(zoduzUrl("/console/chat"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      reconnect: true,
      session_id: chatVars.currentSessionId || session_id,
      user_id: chatVars.currentUserId || "default",
      channel: chatVars.currentChannel || "console",
    }),
    signal,
  });
}
