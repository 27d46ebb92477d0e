import { describe, expect, it } from "vitest";

import { ShellFetchRefusedError } from "../shell";
import { makeLoopbackFetch } from "./loopbackFetch";

describe("fetch routing", () => {
  const run = async (url: string, shellOutcome: "ok" | "refused" | "failed") => {
    const used: string[] = [];
    const f = makeLoopbackFetch({
      webFetch: async () => (used.push("web"), new Response("w")),
      shellFetch: async () => {
        used.push("shell");
        if (shellOutcome === "refused") throw new ShellFetchRefusedError("Command plugin:http|fetch not allowed by ACL");
        if (shellOutcome === "failed") throw new Error("connection reset");
        return new Response("s");
      },
    });
    const outcome = await f(url).then(
      () => "answered",
      (e: Error) => e.message,
    );
    return { used, outcome };
  };

  const routes = [
    // Loopback never goes to the web view's fetch, whose proxy may take it.
    { url: "http://127.0.0.1:18925/api", shell: "ok", used: ["shell"], outcome: "answered" },
    { url: "http://127.0.0.1:18925/api", shell: "failed", used: ["shell"], outcome: "connection reset" },
    { url: "https://oss.test/o", shell: "ok", used: ["shell"], outcome: "answered" },
    { url: "https://oss.test/o", shell: "refused", used: ["shell", "web"], outcome: "answered" },
    { url: "https://oss.test/o", shell: "failed", used: ["shell"], outcome: "connection reset" },
  ] as const;
  for (const r of routes) {
    it(`${r.url}, shell ${r.shell}`, async () => {
      expect(await run(r.url, r.shell)).toEqual({ used: r.used, outcome: r.outcome });
    });
  }

  it("a request the shell read and refused goes to the web view with its body whole", async () => {
    let sent = "";
    const f = makeLoopbackFetch({
      webFetch: async (input) => ((sent = await (input as Request).text()), new Response("w")),
      shellFetch: async (input) => {
        await (input as Request).arrayBuffer();
        throw new ShellFetchRefusedError("Command plugin:http|fetch not allowed by ACL");
      },
    });
    await f(new Request("https://cloud.test/upload", { method: "POST", body: "form bytes" }));
    expect(sent).toBe("form bytes");
  });
});
