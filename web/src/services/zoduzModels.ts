// The agent's default model kept in step with the application's record, and
// the provider and model records the agent service needs for it.
import { invoke } from "../shell";
import { pageSettings } from "./settings";
import { zoduzApi, type ZoduzProvider } from "./zoduz";

export { openPath, openUrl } from "./app";

const MAX_ID = 64;

/** h = h * 31 + c over UTF-16 code units, modulo 2^32, in base 36. */
export function providerNameHash(text: string): string {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h.toString(36).slice(0, 12);
}

export function toProviderId(name: string): string {
  const trimmed = name.trim();
  let id = trimmed
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "")
    .slice(0, MAX_ID);
  if (id === "" || /^[0-9]/.test(id)) id = `custom-${providerNameHash(trimmed === "" ? name : trimmed)}`;
  return id.slice(0, MAX_ID);
}

/** The chat model and base URL the agent service gets for a provider's base URL. */
export function chatModelFor(baseUrl: string, codingEndpoint = pageSettings().codingEndpoint): {
  chat_model: string;
  base_url: string;
} {
  if (codingEndpoint && baseUrl === codingEndpoint)
    return { chat_model: "AnthropicChatModel", base_url: baseUrl.replace(/\/v1$/, "") };
  return { chat_model: "OpenAIChatModel", base_url: baseUrl };
}

export interface ProviderSettings {
  base_url?: string;
  api_key?: string;
}

const norm = (s: string | undefined) => (s ?? "").trim().toLowerCase();
const modelsOf = (p: ZoduzProvider) => [...(p.models ?? []), ...(p.extra_models ?? [])];
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const alreadyExists = (e: unknown) => message(e).includes("already exist");

function findProvider(providers: ZoduzProvider[], id: string, providerText: string): ZoduzProvider | undefined {
  const byId = providers.find((p) => p.id === id);
  if (byId) return byId;
  if (id.startsWith("custom-")) return providers.find((p) => p.name === providerText);
  return undefined;
}

async function configure(id: string, settings: ProviderSettings) {
  const { chat_model, base_url } = chatModelFor(settings.base_url ?? "");
  try {
    await zoduzApi.configureProvider(id, { base_url, api_key: settings.api_key, chat_model });
  } catch (e) {
    console.error("checkModelIsExists: 更新 provider 配置失败", e);
  }
}

async function addAndActivate(id: string, model: string, displayName: string): Promise<boolean> {
  try {
    await zoduzApi.addModel(id, { id: model, name: displayName });
  } catch (e) {
    if (!alreadyExists(e)) {
      console.error("checkModelIsExists: 添加模型失败", e);
      return false;
    }
  }
  await zoduzApi.setActiveLlm({ provider_id: id, model });
  return true;
}

export async function checkModelIsExists(
  name: string,
  model?: string,
  displayName?: string,
  settings?: ProviderSettings,
): Promise<boolean> {
  let providerText: string;
  let modelId: string;
  if (model && model.trim() !== "") {
    providerText = name.trim();
    modelId = model.trim();
  } else {
    const parts = name.trim().split("/");
    if (parts.length < 2) {
      const providers = await zoduzApi.listProviders();
      return providers.some((p) => modelsOf(p).some((m) => norm(m.id) === norm(name)));
    }
    providerText = parts[0];
    modelId = parts.slice(1).join("/");
  }

  let id = toProviderId(providerText);
  if (id === "minimax") id = "minimax-cn";
  const providers = await zoduzApi.listProviders();
  const found = findProvider(providers, id, providerText);
  const shown = displayName || modelId;

  if (found) {
    if (settings && (settings.base_url || settings.api_key)) await configure(found.id, settings);
    const existing = modelsOf(found).find((m) => norm(m.id) === norm(modelId));
    try {
      if (existing) {
        await zoduzApi.setActiveLlm({ provider_id: found.id, model: existing.id });
        return true;
      }
      return await addAndActivate(found.id, modelId, shown);
    } catch (e) {
      console.error("checkModelIsExists: 设置模型失败", e);
      return false;
    }
  }

  if (!settings?.base_url) return false;
  const { chat_model, base_url } = chatModelFor(settings.base_url);
  try {
    await zoduzApi.createCustomProvider({
      id,
      name: providerText,
      chat_model,
      default_base_url: base_url,
      api_key_prefix: "",
      models: [],
    });
    await configure(id, settings);
    await zoduzApi.addModel(id, { id: modelId, name: shown });
    await zoduzApi.setActiveLlm({ provider_id: id, model: modelId });
    return true;
  } catch (e) {
    if (!alreadyExists(e)) {
      console.error("checkModelIsExists: 创建 provider 或添加模型失败", e);
      return false;
    }
    console.log(`${id} 已存在，继续后续流程`);
    try {
      const again = findProvider(await zoduzApi.listProviders(), id, providerText);
      if (!again) return false;
      await configure(again.id, settings);
      if (!modelsOf(again).some((m) => norm(m.id) === norm(modelId))) {
        try {
          await zoduzApi.addModel(again.id, { id: modelId, name: shown });
        } catch (err) {
          if (!alreadyExists(err)) return false;
        }
      }
      await zoduzApi.setActiveLlm({ provider_id: again.id, model: modelId });
      return true;
    } catch (err) {
      console.error("checkModelIsExists: 创建 provider 或添加模型失败", err);
      return false;
    }
  }
}

export async function getActiveModel(): Promise<{ provider_id: string; model: string } | null> {
  const active = (await zoduzApi.getActiveModels())?.active_llm;
  return active?.provider_id && active?.model ? { provider_id: active.provider_id, model: active.model } : null;
}

interface ModelApiConfig {
  baseUrl?: string;
  apiKey?: string;
  models?: { id: string; name?: string }[];
  [key: string]: unknown;
}

/** What the sync needs of the signed-in user: the profile, and where the name of the model shown goes. */
export interface ModelUser {
  profile(): { userId?: string; modelDisplayName?: string };
  showModel(name: string): void;
}

export async function syncAgentDefaultModel(user: ModelUser): Promise<void> {
  const settings = pageSettings();
  const profile = user.profile();
  const showProfileModel = () => {
    if (profile.modelDisplayName) user.showModel(String(profile.modelDisplayName));
  };
  try {
    const record = await invoke<ModelApiConfig | null>("get_agent_default_model");
    if (!record) throw new Error("no default model");
    const builtIn = record.baseUrl === settings.chatApiBase || record.baseUrl === settings.testChatApiBase;
    const m = record.models?.[0];
    if (!builtIn && m) {
      user.showModel(m.name || m.id);
      try {
        let match: string | undefined;
        for (const provider of await invoke<string[]>("sync_using_custom_models")) {
          const info = await invoke<ModelApiConfig | null>("get_custom_models_info", { providerName: provider }).catch(
            () => null,
          );
          if (info && info.baseUrl === record.baseUrl && info.models?.some((x) => x.id === m.id)) {
            match = provider;
            break;
          }
        }
        if (match) {
          await invoke("set_agent_default_model", { name: `${match}/${m.id}` });
          const info = await invoke<ModelApiConfig | null>("get_custom_models_info", { providerName: match }).catch(
            () => null,
          );
          const ok = await checkModelIsExists(
            `${match}/${m.id}`,
            undefined,
            m.name,
            info?.baseUrl ? { base_url: info.baseUrl, api_key: info.apiKey } : undefined,
          );
          if (!ok) console.log("checkModelIsExists 结果: 未同步到 ZoDuz（可能未配置 base_url 或 ZoDuz 不可用）");
        } else if (m.id.includes("/")) {
          await invoke("set_agent_default_model", { name: m.id });
          void checkModelIsExists(m.id).catch(() => undefined);
        }
      } catch (e) {
        console.error("查找 providerName 失败:", e);
      }
    } else {
      await invoke("set_agent_default_model", { name: "kestro/kestro" });
      void checkModelIsExists("kestro", "kestro", undefined, {
        base_url: settings.chatApiBase,
        api_key: profile.userId,
      }).catch(() => undefined);
      showProfileModel();
    }
  } catch (e) {
    console.error("获取 agent 默认模型失败:", e);
    showProfileModel();
  }
  const active = await getActiveModel();
  console.log("agent active model:", active);
}
