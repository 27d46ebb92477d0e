// Which vendor a provider's base address belongs to, and how that vendor
// wants its key presented.

export type Vendor =
  | "openai"
  | "anthropic"
  | "azure"
  | "gemini"
  | "xiaomimimo"
  | "volces"
  | "minimax"
  | "deepseek"
  | "moonshot"
  | "qwen"
  | "zhipu"
  | "unknown";

export interface VendorEndpoint {
  /** The models listing path; none: the vendor is tested with a minimal completion. */
  modelsPath?: string;
  header: string;
  prefix: string;
}

const bearer = (modelsPath?: string): VendorEndpoint => ({ modelsPath, header: "Authorization", prefix: "Bearer " });

export const vendorEndpoints: Record<Vendor, VendorEndpoint> = {
  openai: bearer("/v1/models"),
  anthropic: { modelsPath: "/v1/models", header: "x-api-key", prefix: "" },
  azure: { header: "api-key", prefix: "" },
  gemini: { modelsPath: "/v1/models", header: "x-goog-api-key", prefix: "" },
  xiaomimimo: { modelsPath: "/v1/models", header: "api-key", prefix: "" },
  volces: bearer(),
  minimax: bearer(),
  deepseek: bearer("/v1/models"),
  moonshot: bearer("/v1/models"),
  qwen: bearer("/v1/models"),
  zhipu: bearer("/v1/models"),
  unknown: bearer("/models"),
};

// Checked in this order; the first vendor whose fragment matches wins.
// Azure comes before openai: its hosts are named "<team>.openai.azure.com",
// and it wants its own key header.
const HOST_FRAGMENTS: [Vendor, string[]][] = [
  ["minimax", ["minimaxi", "minimax-inc"]],
  ["xiaomimimo", ["xiaomimimo"]],
  ["anthropic", ["anthropic"]],
  ["azure", ["azure", "azure-api"]],
  ["openai", ["openai"]],
  ["gemini", ["google", "googleapis"]],
  ["volces", ["volces"]],
  ["deepseek", ["deepseek"]],
  ["moonshot", ["moonshot"]],
  ["qwen", ["dashscope", "aliyuncs"]],
  ["zhipu", ["bigmodel", "zhipu"]],
];

const URL_FRAGMENTS: [Vendor, string[]][] = [
  ["minimax", ["minimax"]],
  ["xiaomimimo", ["xiaomimimo"]],
  ["anthropic", ["anthropic", "claude"]],
  ["azure", ["azure", "azure-api"]],
  ["openai", ["openai"]],
  ["gemini", ["gemini", "generativelanguage.googleapis.com"]],
  ["volces", ["volces", "ark.cn-beijing.volces.com"]],
  ["deepseek", ["deepseek"]],
  ["moonshot", ["moonshot"]],
  ["qwen", ["dashscope", "qwen", "dashscope.aliyuncs.com"]],
  ["zhipu", ["zhipu", "glm", "open.bigmodel.cn"]],
];

export function detectVendor(baseUrl: string): Vendor {
  const url = baseUrl.trim().toLowerCase();
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    host = url;
  }
  for (const [vendor, fragments] of HOST_FRAGMENTS) if (fragments.some((f) => host.includes(f))) return vendor;
  for (const [vendor, fragments] of URL_FRAGMENTS) if (fragments.some((f) => url.includes(f))) return vendor;
  return "unknown";
}

const TEST_MODELS: Partial<Record<Vendor, string>> = {
  anthropic: "claude-3-haiku-20240307",
  gemini: "gemini-pro",
  minimax: "MiniMax-M2.1",
  deepseek: "deepseek-chat",
  moonshot: "Kimi-K2.5",
  qwen: "kimi-k2.5",
  zhipu: "glm-4",
};

/** The model a minimal completion asks for when a vendor is tested. */
export function testModel(vendor: Vendor): string {
  return TEST_MODELS[vendor] ?? "gpt-3.5-turbo";
}

const withoutTrailingSlash = (s: string) => s.trim().replace(/\/+$/, "");

/** The base address joined with a path, without doubling a "/v1" the base ends with. */
export function joinVendorPath(baseUrl: string, path: string): string {
  const base = withoutTrailingSlash(baseUrl);
  if (path.startsWith("/v1/") && /\/v1$/i.test(base)) return base + path.slice(3);
  return base + path;
}

/** A key as shown by default: its first six and last four characters, a star for each one between. */
export function maskApiKey(key: string): string {
  if (key.length < 10) return key;
  return key.slice(0, 6) + "*".repeat(key.length - 10) + key.slice(-4);
}
