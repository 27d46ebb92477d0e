import { beforeEach, describe, expect, it, vi } from "vitest";

import { installCloudInterceptors } from "../services/cloudClient";
import { resetPageStoreForTests } from "../services/pageStore";
import { installFakeShell, storeCommands } from "../testing/fakeShell";
import { scriptedPeers } from "../testing/scriptedPeers";
import { defaultSecurityItems, useSafeStore } from "./useSafeStore";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// The agent service's safety skill as the real one keeps it: a second create
// of an existing name is refused, so a rewrite deletes first.
describe("the safety skill rewrite against a scripted agent service", () => {
  const peers = scriptedPeers();
  let skill: string | null;
  let rendered: string[];
  let commandDelays: number[];
  let store: ReturnType<typeof storeCommands>;

  beforeEach(() => {
    store = storeCommands({ token: "t", deviceId: "d".repeat(32) });
    rendered = [];
    commandDelays = [];
    installFakeShell(
      {
        ...store.commands,
        "plugin:app|version": () => "1.0.0",
        // The skill text names the rules that are on; the first rendering is slow.
        update_safety_executor_skill: async (args) => {
          const on = (args.securityItems as { id: string; enabled: boolean }[]).filter((r) => r.enabled).map((r) => r.id);
          await sleep(commandDelays.shift() ?? 0);
          rendered.push(on.join(","));
          return `allowed: ${on.join(",")}`;
        },
      },
      { cloudBase: `${peers.server.origin}/kestro-agi`, signingKey: "K".repeat(16) },
    );
    resetPageStoreForTests();
    installCloudInterceptors();
    useSafeStore.setState({ securityItems: defaultSecurityItems.map((r) => ({ ...r })) });
    skill = "allowed: 5,6";
    peers.server.requests.length = 0;
    peers.server.routes.set("POST /kestro-agi/securityRulesApi/v1/updateUserRulesRel", () => ({ json: { success: true, data: true } }));
    peers.server.routes.set("POST /api/skills", (r) => {
      if (skill !== null) return { status: 409, json: { detail: "Skill 'safety-executor' already exists" } };
      skill = JSON.parse(r.body).content;
      return { json: { name: "safety-executor" } };
    });
    peers.server.routes.set("DELETE /api/skills/safety-executor", () => {
      const had = skill !== null;
      skill = null;
      return had ? { json: { deleted: true } } : { status: 404, json: { detail: "not found" } };
    });
    peers.server.routes.set("POST /api/skills/safety-executor/enable", () =>
      skill === null ? { status: 404, json: { detail: "not found" } } : { json: { enabled: true } },
    );
  });

  it("two switches close together leave the skill with the rules both of them set", async () => {
    commandDelays = [150];
    const safe = useSafeStore.getState();
    const first = safe.toggleSecurityItem("5", false);
    await sleep(20);
    await Promise.all([first, safe.toggleSecurityItem("6", false)]);
    const on = useSafeStore.getState().securityItems.filter((r) => r.enabled).map((r) => r.id);
    expect(on).toEqual([]);
    expect(skill).toBe("allowed: ");
    // The second run waited for the first and rendered the latest rules.
    expect(rendered).toEqual(["6", ""]);
  });

  it("a call during a run with no change meanwhile renders the rules once", async () => {
    commandDelays = [50];
    const safe = useSafeStore.getState();
    await Promise.all([safe.updateSkillMd(), safe.updateSkillMd(), safe.updateSkillMd()]);
    expect(rendered).toEqual(["5,6"]);
    expect(skill).toBe("allowed: 5,6");
  });

  // A stored list whose elements are no rules counts as none: the rules the
  // page shows and writes into the skill are then the built-in ones.
  const cloudAnswers: { name: string; answer: () => { status?: number; json: unknown }; on: string[] }[] = [
    { name: "the cloud names no rules", answer: () => ({ json: { success: true } }), on: [] },
    { name: "the cloud fails", answer: () => ({ status: 500, json: { success: false, errMessage: "busy" } }), on: ["5", "6"] },
  ];
  for (const c of cloudAnswers)
    it(`a stored list of no rules is taken for none when ${c.name}`, async () => {
      store.values.set("securityItems", [null, "x", 3]);
      peers.server.routes.set("GET /kestro-agi/securityRulesApi/v1/userAllRulesQuery", c.answer);
      const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
      try {
        const safe = useSafeStore.getState();
        await safe.loadSecurityItems();
        const items = useSafeStore.getState().securityItems;
        expect(items.map((r) => r.id)).toEqual(defaultSecurityItems.map((r) => r.id));
        expect(items.filter((r) => r.enabled).map((r) => r.id)).toEqual(c.on);
        await useSafeStore.getState().updateSkillMd();
        expect(rendered).toEqual([c.on.join(",")]);
      } finally {
        errors.mockRestore();
      }
    });
});
