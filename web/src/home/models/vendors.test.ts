import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { keyCheckText, validateProviderKey } from "./providerCheck";
import { detectVendor, joinVendorPath, maskApiKey, vendorEndpoints, type Vendor } from "./vendors";

describe("detectVendor", () => {
  const cases: { url: string; vendor: Vendor }[] = [
    { url: "https://api.minimaxi.com/v1", vendor: "minimax" },
    { url: "https://api.minimax-inc.com", vendor: "minimax" },
    { url: "https://proxy.example.com/minimax/v1", vendor: "minimax" },
    { url: "https://api.xiaomimimo.com/v1", vendor: "xiaomimimo" },
    { url: "https://API.Anthropic.com", vendor: "anthropic" },
    { url: "https://gw.example.com/claude", vendor: "anthropic" },
    { url: "https://api.openai.com/v1", vendor: "openai" },
    // Azure's hosts name openai too; azure wins, for its own key header.
    { url: "https://team.openai.azure.com/openai/deployments/gpt", vendor: "azure" },
    { url: "https://team.azure-api.net", vendor: "azure" },
    { url: "https://gw.example.com/azure/openai", vendor: "azure" },
    // The host rule comes before the URL rule.
    { url: "https://api.openai.com/proxy/azure", vendor: "openai" },
    { url: "https://generativelanguage.googleapis.com", vendor: "gemini" },
    { url: "https://gw.example.com/gemini", vendor: "gemini" },
    { url: "https://ark.cn-beijing.volces.com/api/v3", vendor: "volces" },
    { url: "https://api.deepseek.com", vendor: "deepseek" },
    { url: "https://api.moonshot.cn/v1", vendor: "moonshot" },
    { url: "https://dashscope.aliyuncs.com/compatible-mode/v1", vendor: "qwen" },
    { url: "https://gw.example.com/qwen", vendor: "qwen" },
    { url: "https://open.bigmodel.cn/api/paas/v4", vendor: "zhipu" },
    { url: "https://gw.example.com/glm", vendor: "zhipu" },
    // Not a URL: the text is the host name.
    { url: "deepseek local", vendor: "deepseek" },
    { url: "http://127.0.0.1:8000/v1", vendor: "unknown" },
  ];
  for (const c of cases)
    it(`${c.url} is ${c.vendor}`, () => {
      expect(detectVendor(c.url)).toBe(c.vendor);
    });

  it("keeps the vendor table's paths and headers", () => {
    expect(vendorEndpoints.anthropic).toEqual({ modelsPath: "/v1/models", header: "x-api-key", prefix: "" });
    expect(vendorEndpoints.azure.modelsPath).toBeUndefined();
    expect(vendorEndpoints.unknown).toEqual({ modelsPath: "/models", header: "Authorization", prefix: "Bearer " });
  });
});

describe("addresses and key display", () => {
  const joins: { base: string; path: string; url: string }[] = [
    { base: "https://api.openai.com/v1/", path: "/v1/models", url: "https://api.openai.com/v1/models" },
    { base: "https://api.openai.com", path: "/v1/models", url: "https://api.openai.com/v1/models" },
    { base: "http://h/x", path: "/models", url: "http://h/x/models" },
  ];
  for (const c of joins)
    it(`joins ${c.base} and ${c.path}`, () => {
      expect(joinVendorPath(c.base, c.path)).toBe(c.url);
    });

  const keys: { key: string; shown: string }[] = [
    { key: "", shown: "" },
    { key: "sk-abc123", shown: "sk-abc123" },
    { key: "sk-abc1234", shown: "sk-abc1234" },
    { key: "sk-abcdefghijkl9876", shown: "sk-abc*********9876" },
  ];
  for (const c of keys)
    it(`shows ${JSON.stringify(c.key)} as ${JSON.stringify(c.shown)}`, () => {
      expect(maskApiKey(c.key)).toBe(c.shown);
    });
});

describe("validateProviderKey against a provider on 127.0.0.1", () => {
  const seen: { method: string; url: string; auth: string; apiKey: string; body: string }[] = [];
  let answer: (req: IncomingMessage) => number = () => 200;
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({
        method: req.method ?? "",
        url: req.url ?? "",
        auth: String(req.headers.authorization ?? ""),
        apiKey: String(req.headers["api-key"] ?? ""),
        body,
      });
      const status = answer(req);
      if (status === 0) return; // never answers
      res.writeHead(status, { "Content-Type": "application/json" }).end("{}");
    });
  });
  let base = "";
  beforeAll(async () => {
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => {
    server.closeAllConnections();
    server.close();
  });

  const cases: { name: string; reply: (req: IncomingMessage) => number; text: string; calls: string[] }[] = [
    { name: "listing answers", reply: () => 200, text: "连接成功", calls: ["GET /models"] },
    { name: "key refused", reply: () => 401, text: "API Key 无效", calls: ["GET /models"] },
    { name: "forbidden", reply: () => 403, text: "API Key 无效", calls: ["GET /models"] },
    {
      name: "no listing, completion answers",
      reply: (req) => (req.method === "GET" ? 404 : 200),
      text: "连接成功",
      calls: ["GET /models", "POST /chat/completions"],
    },
    {
      name: "no listing, completion refused",
      reply: (req) => (req.method === "GET" ? 404 : 401),
      text: "API Key 无效",
      calls: ["GET /models", "POST /chat/completions"],
    },
    { name: "server error", reply: () => 500, text: "连接失败: 500", calls: ["GET /models"] },
  ];
  for (const c of cases)
    it(c.name, async () => {
      seen.length = 0;
      answer = c.reply;
      const result = await validateProviderKey(base, "sk-test", (url, init) => fetch(url, init));
      expect(keyCheckText(result)).toBe(c.text);
      expect(seen.map((s) => `${s.method} ${s.url}`)).toEqual(c.calls);
      expect(seen[0].auth).toBe("Bearer sk-test");
      if (c.calls.length > 1)
        expect(JSON.parse(seen[1].body)).toEqual({
          model: "gpt-3.5-turbo",
          messages: [{ role: "user", content: "hi" }],
          max_tokens: 1,
        });
    });

  it("an Azure deployment address gets its own key header and a completion", async () => {
    seen.length = 0;
    answer = (req) => (req.headers["api-key"] === "az-key" ? 200 : 401);
    const result = await validateProviderKey(`${base}/openai.azure.com/openai/deployments/gpt`, "az-key", (url, init) => fetch(url, init));
    expect(keyCheckText(result)).toBe("连接成功");
    expect(seen.map((r) => [r.method, r.url, r.apiKey, r.auth])).toEqual([
      ["POST", "/openai.azure.com/openai/deployments/gpt/chat/completions", "az-key", ""],
    ]);
  });

  it("gives up after its time limit and says so", async () => {
    answer = () => 0;
    const result = await validateProviderKey(base, "k", (url, init) => fetch(url, init), 200);
    expect(result.kind).toBe("failed");
  });

  it("reports a provider that is not there", async () => {
    const result = await validateProviderKey("http://127.0.0.1:1", "k", (url, init) => fetch(url, init));
    expect(keyCheckText(result).startsWith("连接失败: ")).toBe(true);
  });
});
