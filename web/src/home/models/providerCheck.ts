// Tests a provider's address and key, and looks for a local Ollama server.
// Every call leaves through the shell's HTTP fetch: the provider is an
// outside party the web view may not reach by itself.
import { detectVendor, joinVendorPath, testModel, vendorEndpoints } from "./vendors";

export const CHECK_TIMEOUT_MS = 15_000;
export const OLLAMA_TAGS_URL = "http://127.0.0.1:11434/api/tags";

export type KeyCheck = { kind: "valid" } | { kind: "refused" } | { kind: "failed"; reason: string };

export type Fetcher = (url: string, init?: RequestInit) => Promise<Response>;

export function keyCheckText(result: KeyCheck): string {
  if (result.kind === "valid") return "连接成功";
  if (result.kind === "refused") return "API Key 无效";
  return `连接失败: ${result.reason}`;
}

const isOk = (status: number) => status >= 200 && status <= 299;
const isRefusal = (status: number) => status === 401 || status === 403;

export async function validateProviderKey(
  baseUrl: string,
  apiKey: string,
  fetcher: Fetcher,
  timeoutMs = CHECK_TIMEOUT_MS,
): Promise<KeyCheck> {
  const vendor = detectVendor(baseUrl);
  const endpoint = vendorEndpoints[vendor];
  const headers: Record<string, string> = { [endpoint.header]: endpoint.prefix + apiKey };
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    if (endpoint.modelsPath) {
      const listed = await fetcher(joinVendorPath(baseUrl, endpoint.modelsPath), {
        method: "GET",
        headers,
        signal: controller.signal,
      });
      void listed.body?.cancel().catch(() => undefined);
      if (isOk(listed.status)) return { kind: "valid" };
      if (isRefusal(listed.status)) return { kind: "refused" };
      if (listed.status !== 404) return { kind: "failed", reason: String(listed.status) };
    }
    const answered = await fetcher(joinVendorPath(baseUrl, "/chat/completions"), {
      method: "POST",
      headers: { ...headers, "Content-Type": "application/json" },
      body: JSON.stringify({ model: testModel(vendor), messages: [{ role: "user", content: "hi" }], max_tokens: 1 }),
      signal: controller.signal,
    });
    void answered.body?.cancel().catch(() => undefined);
    if (isOk(answered.status)) return { kind: "valid" };
    if (isRefusal(answered.status)) return { kind: "refused" };
    return { kind: "failed", reason: String(answered.status) };
  } catch (e) {
    if (controller.signal.aborted) return { kind: "failed", reason: `${timeoutMs / 1000} 秒内无响应` };
    return { kind: "failed", reason: e instanceof Error ? e.message : String(e) };
  } finally {
    clearTimeout(timer);
  }
}

/** The model names a local Ollama server offers, or null when none answers. */
export async function probeOllama(fetcher: Fetcher, timeoutMs = CHECK_TIMEOUT_MS): Promise<string[] | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const reply = await fetcher(OLLAMA_TAGS_URL, { method: "GET", signal: controller.signal });
    if (!isOk(reply.status)) return null;
    const body = (await reply.json()) as { models?: { name?: unknown }[] };
    return (body.models ?? []).map((m) => m.name).filter((n): n is string => typeof n === "string" && n !== "");
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
