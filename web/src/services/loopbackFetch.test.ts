import { describe, expect, it } from "vitest";

import { ShellFetchRefusedError } from "../shell";
import { isLoopbackUrl, makeLoopbackFetch } from "./loopbackFetch";

describe("loopback routing", () => {
  const urls = [
    { url: "http://127.0.0.1:18925/api/models", loopback: true },
    { url: "https://localhost/x", loopback: true },
    { url: "http://localhost", loopback: true },
    { url: "http://127.0.0.1.evil.test/x", loopback: false },
    { url: "http://localhost.evil.test:80/", loopback: false },
    { url: "http://localhost:80abc/", loopback: false },
    { url: "https://api.example.test/x", loopback: false },
  ];
  for (const u of urls) it(u.url, () => expect(isLoopbackUrl(u.url)).toBe(u.loopback));

  const run = async (url: string, platform: string, shellOutcome: "ok" | "refused" | "failed") => {
    const used: string[] = [];
    const f = makeLoopbackFetch({
      platform: async () => platform,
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
    { url: "http://127.0.0.1:18925/api", platform: "linux", shell: "ok", used: ["web"], outcome: "answered" },
    { url: "http://127.0.0.1:18925/api", platform: "windows", shell: "ok", used: ["shell"], outcome: "answered" },
    { url: "https://oss.test/o", platform: "linux", shell: "ok", used: ["shell"], outcome: "answered" },
    { url: "https://oss.test/o", platform: "linux", shell: "refused", used: ["shell", "web"], outcome: "answered" },
    { url: "https://oss.test/o", platform: "linux", shell: "failed", used: ["shell"], outcome: "connection reset" },
  ] as const;
  for (const r of routes) {
    it(`${r.url} on ${r.platform}, shell ${r.shell}`, async () => {
      expect(await run(r.url, r.platform, r.shell)).toEqual({ used: r.used, outcome: r.outcome });
    });
  }
});
