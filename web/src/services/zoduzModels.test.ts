import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startScriptedServer, type ScriptedServer } from "../testing/scriptedServer";
import { installFakeShell } from "../testing/fakeShell";
import { ZODUZ_ORIGIN, setZoduzFetchForTests, zoduzApi, zoduzRequest, ZoduzRequestError } from "./zoduz";
import { chatModelFor, checkModelIsExists, providerNameHash, toProviderId } from "./zoduzModels";

const CODING = "https://coding.test/api/coding/v1";

describe("toProviderId", () => {
  const cases = [
    { name: "My Provider!", id: "my-provider" },
    { name: "DeepSeek", id: "deepseek" },
    { name: "123abc", id: "custom-nznto0" },
    { name: "  Open--AI__x  ", id: "open-ai__x" },
    { name: "通义千问", id: `custom-${providerNameHash("通义千问")}` },
    { name: "", id: `custom-${providerNameHash("")}` },
    { name: "a".repeat(80), id: "a".repeat(64) },
  ];
  for (const c of cases) it(JSON.stringify(c.name), () => expect(toProviderId(c.name)).toBe(c.id));
  it("hashes over UTF-16 code units modulo 2^32", () => {
    expect(providerNameHash("abc")).toBe("22ci");
    expect(providerNameHash("")).toBe("0");
    expect(providerNameHash("通义千问")).toMatch(/^[0-9a-z]{1,12}$/);
  });
});

describe("the chat-model rule", () => {
  const cases = [
    { base: CODING, model: "AnthropicChatModel", sent: "https://coding.test/api/coding" },
    { base: `${CODING}/`, model: "OpenAIChatModel", sent: `${CODING}/` },
    { base: "https://api.other.test/v1", model: "OpenAIChatModel", sent: "https://api.other.test/v1" },
    { base: "", model: "OpenAIChatModel", sent: "" },
  ];
  for (const c of cases)
    it(c.base || "(empty)", () => expect(chatModelFor(c.base, CODING)).toEqual({ chat_model: c.model, base_url: c.sent }));
});

describe("checkModelIsExists against a scripted agent service", () => {
  let server: ScriptedServer;
  let providers: { id: string; name: string; models: { id: string }[]; extra_models: { id: string }[] }[];

  beforeAll(async () => {
    server = await startScriptedServer();
    setZoduzFetchForTests((url, init) => fetch(url.replace(ZODUZ_ORIGIN, server.origin), init));
  });
  afterAll(async () => {
    setZoduzFetchForTests(null);
    await server.close();
  });
  beforeEach(() => {
    installFakeShell({}, { codingEndpoint: CODING });
    server.requests.length = 0;
    providers = [
      { id: "kestro", name: "Kestro", models: [{ id: "kestro" }], extra_models: [] },
      { id: "minimax-cn", name: "MiniMax", models: [], extra_models: [{ id: "abab7" }] },
      { id: "custom-zz", name: "我的模型", models: [], extra_models: [] },
    ];
    server.routes.set("GET /api/models", () => ({ json: providers }));
    server.routes.set("PUT /api/models/active", () => ({ json: {} }));
    server.routes.set("POST /api/models/custom-providers", (r) => {
      const p = JSON.parse(r.body);
      if (providers.some((x) => x.id === p.id)) return { status: 400, json: { detail: "Provider already exists" } };
      providers.push({ ...p, extra_models: [] });
      return { json: p };
    });
    for (const p of ["kestro", "minimax-cn", "custom-zz", "acme", "deepseek"]) {
      server.routes.set(`PUT /api/models/${p}/config`, () => ({ json: {} }));
      server.routes.set(`POST /api/models/${p}/models`, (r) =>
        p === "deepseek" ? { status: 500, json: { detail: "disk full" } } : { json: JSON.parse(r.body) },
      );
    }
  });

  const sent = () => server.requests.filter((r) => r.method !== "GET").map((r) => `${r.method} ${r.path} ${r.body}`);

  const cases = [
    {
      name: "an existing model of a named provider becomes active",
      args: ["kestro/kestro"] as const,
      result: true,
      calls: ['PUT /api/models/active {"provider_id":"kestro","model":"kestro"}'],
    },
    {
      name: "MiniMax is looked up as minimax-cn and its extra model is used",
      args: ["MiniMax/ABAB7 "] as const,
      result: true,
      calls: ['PUT /api/models/active {"provider_id":"minimax-cn","model":"abab7"}'],
    },
    {
      name: "a name without a provider only looks the model up",
      args: ["ABAB7"] as const,
      result: true,
      calls: [],
    },
    { name: "an unknown bare model is false and changes nothing", args: ["nothing"] as const, result: false, calls: [] },
    {
      name: "a missing provider without a base URL is false",
      args: ["acme/m1"] as const,
      result: false,
      calls: [],
    },
    {
      name: "a missing provider with a base URL is created, configured, given the model and made active",
      args: ["Acme", "m1", "Model One", { base_url: CODING, api_key: "k" }] as const,
      result: true,
      calls: [
        'POST /api/models/custom-providers {"id":"acme","name":"Acme","chat_model":"AnthropicChatModel","default_base_url":"https://coding.test/api/coding","api_key_prefix":"","models":[]}',
        'PUT /api/models/acme/config {"base_url":"https://coding.test/api/coding","api_key":"k","chat_model":"AnthropicChatModel"}',
        'POST /api/models/acme/models {"id":"m1","name":"Model One"}',
        'PUT /api/models/active {"provider_id":"acme","model":"m1"}',
      ],
    },
    {
      name: "a custom- id is found by the provider's name",
      args: ["我的模型/x1"] as const,
      result: true,
      calls: [
        'POST /api/models/custom-zz/models {"id":"x1","name":"x1"}',
        'PUT /api/models/active {"provider_id":"custom-zz","model":"x1"}',
      ],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      expect(await checkModelIsExists(...(c.args as unknown as Parameters<typeof checkModelIsExists>))).toBe(c.result);
      expect(sent()).toEqual(c.calls);
    });
  }

  it("a failed model add other than 'already exists' is false", async () => {
    providers.push({ id: "deepseek", name: "DeepSeek", models: [], extra_models: [] });
    expect(await checkModelIsExists("DeepSeek/chat")).toBe(false);
    expect(sent()).toEqual(['POST /api/models/deepseek/models {"id":"chat","name":"chat"}']);
  });

  it("fails when the provider list cannot be read", async () => {
    server.routes.set("GET /api/models", () => ({ status: 503, statusText: "Service Unavailable", text: "" }));
    await expect(checkModelIsExists("kestro/kestro")).rejects.toBeInstanceOf(ZoduzRequestError);
  });

  describe("zoduzRequest", () => {
    const replies = [
      {
        name: "a failure with a JSON detail",
        answer: { status: 422, statusText: "Unprocessable Entity", json: { detail: "bad id" } },
        error: 'Request failed: 422 Unprocessable Entity - {"detail":"bad id"}',
        detail: "bad id",
      },
      {
        name: "a failure with an empty body",
        answer: { status: 500, statusText: "Internal Server Error", text: "" },
        error: "Request failed: 500 Internal Server Error",
        detail: undefined,
      },
      {
        name: "a failure with a text body",
        answer: { status: 404, statusText: "Not Found", text: "nope" },
        error: "Request failed: 404 Not Found - nope",
        detail: undefined,
      },
    ];
    for (const r of replies) {
      it(r.name, async () => {
        server.routes.set("GET /api/probe", () => r.answer);
        const e = await zoduzRequest("probe").catch((x: unknown) => x);
        expect(e).toBeInstanceOf(ZoduzRequestError);
        expect((e as ZoduzRequestError).message).toBe(r.error);
        expect((e as ZoduzRequestError).status).toBe(r.answer.status);
        expect((e as ZoduzRequestError).detail).toEqual(r.detail);
      });
    }

    it("answers nothing on 204, text for other types, JSON for JSON; sends the agent header and JSON type", async () => {
      server.routes.set("DELETE /api/skills/a%20b", () => ({ status: 204 }));
      server.routes.set("GET /api/text", () => ({ text: "plain", type: "text/plain" }));
      server.routes.set("POST /api/skills", (r) => ({ json: { got: JSON.parse(r.body) } }));
      expect(await zoduzApi.deleteSkill("a b")).toBeUndefined();
      expect(await zoduzRequest("/text")).toBe("plain");
      expect(await zoduzApi.createSkill({ name: "n", content: "c" })).toEqual({ got: { name: "n", content: "c" } });
      const post = server.requests.find((q) => q.method === "POST")!;
      expect(post.headers["content-type"]).toBe("application/json");
      expect(post.headers["x-agent-id"]).toBe("default");
      expect(server.requests.find((q) => q.method === "DELETE")!.headers["content-type"]).toBeUndefined();
    });
  });
});
