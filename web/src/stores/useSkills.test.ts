// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { beforeEach, describe, expect, it } from "vitest";

import { installCloudInterceptors } from "../services/cloudClient";
import { resetPageStoreForTests } from "../services/pageStore";
import { installFakeShell, storeCommands } from "../testing/fakeShell";
import { scriptedPeers } from "../testing/scriptedPeers";
import { createSkillInit, useSkills } from "./useSkills";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the skills hook against a scripted agent service and cloud", () => {
  const peers = scriptedPeers();
  let installed: { name: string; enabled: boolean }[];
  let enabledInCloud: string[];

  beforeEach(() => {
    installFakeShell(
      { ...storeCommands({ token: "t" }).commands, "plugin:app|version": () => "1.0.0" },
      { cloudBase: `${peers.server.origin}/kestro-agi`, signingKey: "K".repeat(16) },
    );
    resetPageStoreForTests();
    installCloudInterceptors();
    peers.server.requests.length = 0;
    installed = [{ name: "skill-docx", enabled: false }];
    enabledInCloud = [];
    peers.server.routes.set("GET /api/skills", () => ({ json: installed }));
    for (const action of ["enable", "disable"])
      peers.server.routes.set(`POST /api/skills/skill-docx/${action}`, () => {
        installed[0].enabled = action === "enable";
        return { json: installed[0] };
      });
    peers.server.routes.set("POST /api/skills/hub/install", (r) => {
      const url = JSON.parse(r.body).bundle_url as string;
      const name = url.replace(/^.*\/(.*)\.zip$/, "$1");
      installed.push({ name, enabled: true });
      return { json: { installed: true, name } };
    });
    peers.server.routes.set("GET /kestro-agi/skillsApi/v1/userAllSkillsQuery", () => ({ json: { success: true, data: enabledInCloud } }));
    peers.server.routes.set("POST /kestro-agi/skillsApi/v1/page", () => ({
      json: {
        success: true,
        data: { records: [{ skillId: "skill-web", skillsExtDTO: { dataUrl: `${peers.server.origin}/hub/skill-web.zip` } }] },
      },
    }));
  });

  async function mount() {
    const out: { current?: ReturnType<typeof useSkills> } = {};
    const Probe = () => {
      out.current = useSkills();
      return null;
    };
    const root: Root = createRoot(document.createElement("div"));
    await act(async () => root.render(createElement(Probe)));
    // act holds the updates until its callback ends: one short act per look.
    while (out.current!.skills.length === 0) await act(() => sleep(5));
    return { out, unmount: () => act(async () => root.unmount()) };
  }

  it("a double switch enables once more instead of flipping back, so the next switch disables", async () => {
    const { out, unmount } = await mount();
    const seen = out.current!.skills[0];
    await act(async () => {
      await Promise.all([out.current!.toggleEnabled(seen), out.current!.toggleEnabled(seen)]);
    });
    expect(out.current!.skills[0].enabled).toBe(true);
    await act(async () => {
      await out.current!.toggleEnabled(out.current!.skills[0]);
    });
    expect(out.current!.skills[0].enabled).toBe(false);
    expect(installed[0].enabled).toBe(false);
    const switches = peers.server.requests.filter((r) => r.method === "POST").map((r) => r.path.split("/").pop());
    expect(switches).toEqual(["enable", "enable", "disable"]);
    await unmount();
  });

  it("the installation runs once per installer: a second run asks nothing", async () => {
    enabledInCloud = ["skill-web"];
    const init = createSkillInit();
    await Promise.all([init(), init()]);
    await init();
    expect(installed.map((s) => s.name)).toEqual(["skill-docx", "skill-web"]);
    expect(peers.server.requests.filter((r) => r.path.endsWith("/hub/install"))).toHaveLength(1);
  });
});
