// The model settings of the home window: a custom provider saved, its key
// tested against a fake provider, switched on, a model added, and the
// picked model carried into the fake agent service.
//
//   node tests/e2e/home_models.test.mjs <build dir>
import path from "node:path";

import { startFakeProvider } from "../fakes/fake_provider.mjs";
import { eventually, runHomeChecks } from "./home_harness.mjs";

const build = path.resolve(process.argv[2] ?? "build");
const GOOD_KEY = "sk-good-0123456789";
const provider = await startFakeProvider({ keys: [GOOD_KEY] });

// Typing as React sees it; the WebDriver key path into Ant Design inputs is
// not dependable yet.
const fill = (home, css, text) => home.fillInput(css, text);

const click = (home, css) =>
  eventually(() =>
    home.app.run(`const e = document.querySelector(args[0]); if (!e || e.disabled) return false; e.click(); return true;`, [css]),
  );

const localModels = async (home) => (await home.storeGet("local_models")) ?? {};

async function openCustomDialog(home) {
  await home.goto("/ai-chat");
  const open = await home.app.run(`return document.querySelector("#custom-model-dialog") !== null;`);
  if (open) return;
  await click(home, "#agent-model-button");
  await eventually(async () => (await home.dialogs()).some((t) => t.includes("AI 模型配置")));
  await click(home, "#model-picker-custom");
  await home.app.waitForElement(`#custom-model-dialog .custom-model-record[data-viewing="自定义"]`);
}

async function configure(home, baseUrl, key) {
  await fill(home, "#custom-model-base-url", baseUrl);
  await fill(home, "#custom-model-api-key", key);
  await home.app.run(`document.querySelector("#custom-model-api-key").blur(); return null;`);
}

const checks = [
  {
    name: "a custom provider is saved with its key shown masked",
    fn: async (home) => {
      await openCustomDialog(home);
      await configure(home, `${provider.url}/v1`, GOOD_KEY);
      const shown = await home.app.run(`return document.querySelector("#custom-model-api-key").value;`);
      if (shown !== "sk-goo********6789") throw new Error(`key shown as ${shown}`);
      await click(home, "#custom-model-eye");
      await eventually(async () => (await home.app.run(`return document.querySelector("#custom-model-api-key").value;`)) === GOOD_KEY);
      await click(home, "#custom-model-eye");
      await click(home, "#custom-model-save");
      await eventually(async () => {
        const record = (await localModels(home))["自定义"];
        return record && record.baseUrl === `${provider.url}/v1` && record.apiKey === GOOD_KEY && record.is_switch === false;
      });
    },
  },
  {
    name: "the key test: valid, refused, no models path; a valid test switches the provider on",
    fn: async (home) => {
      await openCustomDialog(home);
      const cases = [
        { base: `${provider.url}/v1`, key: GOOD_KEY, text: "连接成功", calls: ["GET /v1/models"] },
        { base: `${provider.url}/v1`, key: "sk-wrong-key-0000", text: "API Key 无效", calls: ["GET /v1/models"] },
        { base: `${provider.url}/minimax/v1`, key: GOOD_KEY, text: "连接成功", calls: ["POST /minimax/v1/chat/completions"] },
        {
          base: `${provider.url}/nolist/v1`,
          key: GOOD_KEY,
          text: "连接成功",
          calls: ["GET /nolist/v1/models", "POST /nolist/v1/chat/completions"],
        },
      ];
      for (const c of cases) {
        const before = provider.requests().length;
        await configure(home, c.base, c.key);
        await home.app.run(`document.querySelector("#custom-model-check").textContent = ""; return null;`);
        await click(home, "#custom-model-test");
        const text = await home.app.waitForText("#custom-model-check", /\S/);
        // A valid key is saved after its text shows; the next case types once that is done.
        await eventually(() =>
          home.app.run(`return !document.querySelector("#custom-model-test").classList.contains("ant-btn-loading");`),
        );
        const calls = provider.requests().slice(before).map((r) => `${r.method} ${r.path}`);
        if (text !== c.text || JSON.stringify(calls) !== JSON.stringify(c.calls))
          throw new Error(`${c.base} with ${c.key}: "${text}" after ${JSON.stringify(calls)}`);
        if (c.text === "连接成功") await eventually(async () => (await localModels(home))["自定义"]?.is_switch === true);
      }
      const completion = provider.requests().find((r) => r.path === "/minimax/v1/chat/completions");
      const body = JSON.parse(completion.body);
      if (body.model !== "MiniMax-M2.1" || body.max_tokens !== 1 || body.messages[0].content !== "hi")
        throw new Error(`completion body ${completion.body}`);
      // Back to the provider the next check picks from.
      await configure(home, `${provider.url}/v1`, GOOD_KEY);
      await click(home, "#custom-model-save");
      await eventually(async () => (await localModels(home))["自定义"]?.baseUrl === `${provider.url}/v1`);
    },
  },
  {
    name: "a model added to the provider and picked reaches the agent service",
    fn: async (home) => {
      await openCustomDialog(home);
      await click(home, "#custom-model-add");
      await home.app.waitForElement("#custom-model-editor input");
      await fill(home, "#custom-model-editor .ant-form-item:first-child input", "fake-model");
      await fill(home, "#custom-model-editor .ant-form-item + .ant-form-item input", "Fake Model");
      await home.clickText("保存", ".ant-modal-root:has(#custom-model-editor)");
      await home.app.waitForElement(`#custom-model-models [data-model="fake-model"]`);
      await eventually(async () => (await localModels(home))["自定义"]?.models?.some((m) => m.id === "fake-model"));
      // Close the provider dialog; the picker lists the provider's model.
      await home.app.run(
        `const close = document.querySelector(".ant-modal-wrap:has(#custom-model-dialog) .ant-modal-close"); close.click(); return null;`,
      );
      await click(home, `#model-picker [data-model="custom/自定义/fake-model"]`);
      await eventually(async () => {
        const state = await home.zoduz("/state");
        const made = state.providers.find((p) => p.name === "自定义");
        return made && state.active_llm.provider_id === made.id && state.active_llm.model === "fake-model" && made.base_url === `${provider.url}/v1`;
      });
      const chosen = await home.storeGet("agent_default_model");
      if (chosen.baseUrl !== `${provider.url}/v1` || chosen.models[0].id !== "fake-model")
        throw new Error(`default model ${JSON.stringify(chosen)}`);
      await home.app.waitForText("#agent-model-button", /Fake Model/);
    },
  },
];

// The fake provider ends with this process.
await runHomeChecks(build, checks, "home-models");
