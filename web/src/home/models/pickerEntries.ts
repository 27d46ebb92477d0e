// The model picker's entries: the cloud catalogue (or its fall-back) and the
// models of the switched-on custom providers.

export interface PickerEntry {
  id: string;
  name: string;
  provider: string;
  description: string;
  recommended: boolean;
  icon: string;
  status: number;
  costRating?: number;
  qualityRating?: number;
  isCustom?: boolean;
  providerName?: string;
  baseUrl?: string;
}

export interface PresetPackage {
  id?: unknown;
  baseUrl?: string;
}
export interface PresetModel {
  model?: string;
  name?: string;
  description?: string;
}
export interface ProviderPreset {
  id: number | string;
  name: string;
  icon?: string;
  packages?: PresetPackage[];
  models?: PresetModel[];
}

export interface ModelRecord {
  id: string;
  name?: string;
}

export interface ModelApiConfig {
  baseUrl: string;
  apiKey: string;
  api: string;
  models: ModelRecord[];
  is_switch: boolean;
}

export const OLLAMA_PROVIDER: ProviderPreset = { id: -2, name: "Ollama" };
export const FREE_PROVIDER: ProviderPreset = { id: -1, name: "自定义" };

export const emptyRecord = (): ModelApiConfig => ({ baseUrl: "", apiKey: "", api: "openai-completions", models: [], is_switch: false });

/** The key every model command uses for a provider. */
export function providerKey(p: { name?: string; id?: unknown }): string {
  return p.name ? p.name : `provider_${String(p.id)}`;
}

export const FALLBACK_MODELS: PickerEntry[] = [
  ["zhipu/glm-4.7", "智谱 GLM-4.7", "适合日常对话、总结与快速文本处理"],
  ["minimax/minimax-2.1", "MINIMAX 2.1", "更强大的逻辑理解与复杂创作能力"],
  ["minimax/minimax-2.0", "Mini Max 2.0", "更强大的逻辑理解与复杂创作能力"],
].map(([id, name, description], i) => ({
  id,
  name,
  provider: id.split("/")[0],
  description,
  recommended: i < 2,
  icon: "",
  status: 1,
}));

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

/** The cloud catalogue as entries; records without an id or a name are left out. */
export function cloudEntries(records: unknown): PickerEntry[] {
  if (!Array.isArray(records)) return [];
  const out: PickerEntry[] = [];
  for (const r of records) {
    if (!isObj(r) || typeof r.modelId !== "string" || !r.modelId || typeof r.displayName !== "string" || !r.displayName) continue;
    const ext = isObj(r.modelExtDTO) ? r.modelExtDTO : {};
    const slash = r.modelId.indexOf("/");
    out.push({
      id: r.modelId,
      name: r.displayName,
      provider: slash > 0 ? r.modelId.slice(0, slash) : "default",
      description: typeof ext.desc === "string" && ext.desc ? ext.desc : "AI 模型",
      recommended: ext.isRecommend === true,
      icon: typeof ext.iconUrl === "string" ? ext.iconUrl : "",
      status: typeof r.status === "number" ? r.status : 1,
      costRating: num(r.costRating),
      qualityRating: num(r.qualityRating),
    });
  }
  return out;
}

/** One switched-on provider's models as entries. */
export function customEntries(provider: string, record: ModelApiConfig | null, preset: ProviderPreset | undefined): PickerEntry[] {
  if (!record) return [];
  return (record.models ?? []).map((m) => ({
    id: `custom/${provider}/${m.id}`,
    name: m.name || m.id,
    provider: "custom",
    description: preset?.models?.find((pm) => pm.model === m.id)?.description || "自定义模型",
    recommended: false,
    icon: preset?.icon ?? "",
    status: 1,
    isCustom: true,
    providerName: provider,
    baseUrl: preset?.packages?.[0]?.baseUrl || record.baseUrl,
  }));
}

export function findPreset(presets: ProviderPreset[], key: string): ProviderPreset | undefined {
  return presets.find((p) => p.name === key || `provider_${String(p.id)}` === key);
}
