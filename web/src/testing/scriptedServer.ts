// A real HTTP server on 127.0.0.1 for the unit tests: each route answers what
// the test scripted and every request is recorded.
import http from "node:http";
import type { AddressInfo } from "node:net";

export interface Recorded {
  method: string;
  path: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

export interface Answer {
  status?: number;
  statusText?: string;
  json?: unknown;
  text?: string;
  type?: string;
}

export type Route = (req: Recorded) => Answer;

export interface ScriptedServer {
  origin: string;
  requests: Recorded[];
  routes: Map<string, Route>;
  close(): Promise<void>;
}

export async function startScriptedServer(): Promise<ScriptedServer> {
  const requests: Recorded[] = [];
  const routes = new Map<string, Route>();
  const server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const rec: Recorded = {
        method: req.method ?? "",
        path: req.url ?? "",
        headers: req.headers,
        body: Buffer.concat(chunks).toString("utf8"),
      };
      requests.push(rec);
      const route = routes.get(`${rec.method} ${rec.path.split("?")[0]}`);
      const a: Answer = route ? route(rec) : { status: 404, json: { detail: "Not Found" } };
      const status = a.status ?? 200;
      if (a.json !== undefined) {
        res.writeHead(status, a.statusText ?? "", { "Content-Type": "application/json" });
        res.end(JSON.stringify(a.json));
      } else {
        res.writeHead(status, a.statusText ?? "", a.type ? { "Content-Type": a.type } : {});
        res.end(a.text ?? "");
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    routes,
    close: () => new Promise((r) => server.close(() => r())),
  };
}
