// Client of the local agent service's page API.
import { loopbackFetch as defaultFetch } from "./loopbackFetch";

export const ZODUZ_ORIGIN = "http://127.0.0.1:18925";
/** A JSON call that has not answered by then fails, so no view waits for ever. */
export const ZODUZ_TIMEOUT_MS = 10_000;
// Installing a skill downloads and unpacks its archive first.
const INSTALL_TIMEOUT_MS = 120_000;

export function zoduzUrl(path: string): string {
  return `${ZODUZ_ORIGIN}/api${path.startsWith("/") ? path : `/${path}`}`;
}

export class ZoduzRequestError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly detail?: unknown,
  ) {
    super(message);
    this.name = "ZoduzRequestError";
  }
}

export interface ZoduzInit {
  method?: string;
  headers?: Record<string, string>;
  /** JSON text. */
  body?: string;
  timeoutMs?: number;
}

type Fetcher = (url: string, init?: RequestInit) => Promise<Response>;
let fetcher: Fetcher = defaultFetch;

/** For tests: route the calls through another fetch. */
export function setZoduzFetchForTests(f: Fetcher | null): void {
  fetcher = f ?? defaultFetch;
}

export async function zoduzRequest<T = unknown>(path: string, init: ZoduzInit = {}): Promise<T> {
  const url = zoduzUrl(path);
  const method = (init.method ?? "GET").toUpperCase();
  const headers: Record<string, string> = { ...(init.headers ?? {}) };
  const hasType = Object.keys(headers).some((h) => h.toLowerCase() === "content-type");
  if (!hasType && (method === "POST" || method === "PUT" || method === "PATCH")) headers["Content-Type"] = "application/json";
  headers["x-agent-id"] = "default";

  const limit = init.timeoutMs ?? ZODUZ_TIMEOUT_MS;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limit);
  try {
    let response: Response;
    try {
      response = await fetcher(url, { method, headers, body: init.body, signal: controller.signal });
    } catch (e) {
      if (controller.signal.aborted) throw new ZoduzRequestError(`Request failed: no answer within ${limit} ms`, 0);
      throw e;
    }
    if (response.status < 200 || response.status > 299) {
      const text = await response.text().catch(() => "");
      let detail: unknown;
      try {
        detail = (JSON.parse(text) as { detail?: unknown })?.detail;
      } catch {
        detail = undefined;
      }
      const message = `Request failed: ${response.status} ${response.statusText}${text ? ` - ${text}` : ""}`;
      throw new ZoduzRequestError(message, response.status, detail);
    }
    if (response.status === 204) return undefined as T;
    const type = response.headers.get("content-type") ?? "";
    if (type.includes("application/json")) return (await response.json()) as T;
    return (await response.text()) as T;
  } catch (e) {
    if (controller.signal.aborted && !(e instanceof ZoduzRequestError))
      throw new ZoduzRequestError(`Request failed: no answer within ${limit} ms`, 0);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

const seg = encodeURIComponent;
const json = (method: string, body?: unknown, timeoutMs?: number): ZoduzInit => ({
  method,
  body: body === undefined ? undefined : JSON.stringify(body),
  timeoutMs,
});

export interface ZoduzModel {
  id: string;
  name?: string;
}
export interface ZoduzProvider {
  id: string;
  name: string;
  models?: ZoduzModel[];
  extra_models?: ZoduzModel[];
  [key: string]: unknown;
}
export interface ActiveModels {
  active_llm?: { provider_id?: string; model?: string } | null;
}
export interface ProviderConfig {
  base_url?: string;
  api_key?: string;
  chat_model?: string;
}
export interface InstalledSkill {
  name: string;
  enabled: boolean;
  [key: string]: unknown;
}

export const zoduzApi = {
  listProviders: () => zoduzRequest<ZoduzProvider[]>("/models"),
  configureProvider: (id: string, config: ProviderConfig) =>
    zoduzRequest(`/models/${seg(id)}/config`, json("PUT", config)),
  getActiveModels: () => zoduzRequest<ActiveModels>("/models/active"),
  setActiveLlm: (body: { provider_id: string; model: string }) => zoduzRequest("/models/active", json("PUT", body)),
  createCustomProvider: (body: {
    id: string;
    name: string;
    chat_model: string;
    default_base_url: string;
    api_key_prefix: string;
    models: ZoduzModel[];
  }) => zoduzRequest("/models/custom-providers", json("POST", body)),
  addModel: (id: string, model: { id: string; name: string }) =>
    zoduzRequest(`/models/${seg(id)}/models`, json("POST", model)),

  listChannels: () => zoduzRequest<Record<string, Record<string, unknown>>>("/config/channels"),
  getChannelConfig: (name: string) => zoduzRequest<Record<string, unknown>>(`/config/channels/${seg(name)}`),
  updateChannelConfig: (name: string, config: unknown) =>
    zoduzRequest(`/config/channels/${seg(name)}`, json("PUT", config)),
  getWeixinBotQr: () => zoduzRequest("/agents/default/config/channels/weixin_bot/qr"),

  listChats: (query: { user_id?: string; channel?: string } = {}) => {
    const params = new URLSearchParams();
    if (query.user_id) params.set("user_id", query.user_id);
    if (query.channel) params.set("channel", query.channel);
    const q = params.toString();
    return zoduzRequest<unknown[]>(`/chats${q ? `?${q}` : ""}`);
  },
  getChat: (id: string) => zoduzRequest(`/chats/${seg(id)}`),
  createChat: (chat: unknown) => zoduzRequest("/chats", json("POST", chat)),
  updateChat: (id: string, chat: unknown) => zoduzRequest(`/chats/${seg(id)}`, json("PUT", chat)),
  deleteChat: (id: string) => zoduzRequest(`/chats/${seg(id)}`, json("DELETE")),
  /** Stops the agent's work on a chat's running turn. */
  stopChat: (sessionId: string) => zoduzRequest("/console/chat/stop", json("POST", { session_id: sessionId })),

  listCronTasks: () => zoduzRequest<unknown[]>("/cron/tasks"),
  createCronTask: (task: unknown) => zoduzRequest("/cron/tasks", json("POST", task)),
  updateCronTask: (id: string, task: unknown) => zoduzRequest(`/cron/tasks/${seg(id)}`, json("PUT", task)),
  deleteCronTask: (id: string) => zoduzRequest(`/cron/tasks/${seg(id)}`, json("DELETE")),
  runCronJob: (id: string) => zoduzRequest(`/cron/jobs/${seg(id)}/run`, json("POST")),

  listSkills: () => zoduzRequest<InstalledSkill[]>("/skills"),
  createSkill: (body: { name: string; content: string }) => zoduzRequest("/skills", json("POST", body)),
  enableSkill: (name: string) => zoduzRequest(`/skills/${seg(name)}/enable`, json("POST")),
  disableSkill: (name: string) => zoduzRequest(`/skills/${seg(name)}/disable`, json("POST")),
  deleteSkill: (name: string) => zoduzRequest<{ deleted?: boolean }>(`/skills/${seg(name)}`, json("DELETE")),
  installHubSkill: (body: { bundle_url: string; enable: boolean; overwrite: boolean }) =>
    zoduzRequest<{ installed?: boolean; name?: string }>("/skills/hub/install", json("POST", body, INSTALL_TIMEOUT_MS)),
};
