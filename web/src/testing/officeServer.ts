// A stand-in office server for the page tests: a real HTTP server on
// 127.0.0.1 whose routes the test writes as plain request handlers, so a
// route can stream its answer piece by piece or accept and never answer.
// Every request is recorded with its body.
import http from "node:http";
import type { AddressInfo } from "node:net";

export interface OfficeRequest {
  method: string;
  path: string;
  body: string;
  /** The request's Origin header, if it had one. */
  origin?: string;
}

export type OfficeHandler = (req: OfficeRequest, res: http.ServerResponse) => void;

export interface TestOfficeServer {
  origin: string;
  requests: OfficeRequest[];
  /** Answers `"METHOD /path"`; unknown routes answer 404. */
  route(key: string, handler: OfficeHandler): void;
  /** The bodies posted to `path`, parsed. */
  posted(path: string): unknown[];
  close(): Promise<void>;
}

export const json = (value: unknown, status = 200): OfficeHandler => (_req, res) => {
  res.writeHead(status, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
  res.end(JSON.stringify(value));
};

/** Accepts the request and never answers (until the server closes). */
export const hang: OfficeHandler = () => undefined;

/** An event stream of `pieces`; `then` says whether it ends or stalls after them. */
export const stream = (pieces: string[], then: "end" | "stall" = "end"): OfficeHandler => (_req, res) => {
  res.writeHead(200, { "Content-Type": "text/event-stream" });
  for (const piece of pieces) res.write(piece);
  if (then === "end") res.end();
};

export const dataLine = (event: object) => `data: ${JSON.stringify(event)}\n\n`;
export const textPiece = (text: string, msgId = "m") =>
  dataLine({ object: "content", type: "text", delta: true, msg_id: msgId, text });

export async function startOfficeServer(): Promise<TestOfficeServer> {
  const requests: OfficeRequest[] = [];
  const routes = new Map<string, OfficeHandler>();
  const open = new Set<http.ServerResponse>();
  const server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const rec = {
        method: req.method ?? "",
        path: req.url ?? "",
        body: Buffer.concat(chunks).toString("utf8"),
        origin: req.headers.origin,
      };
      requests.push(rec);
      open.add(res);
      res.on("close", () => open.delete(res));
      const handler = routes.get(`${rec.method} ${rec.path.split("?")[0]}`) ?? json({ detail: "Not Found" }, 404);
      handler(rec, res);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    route: (key, handler) => void routes.set(key, handler),
    posted: (path) => requests.filter((r) => r.method === "POST" && r.path === path).map((r) => JSON.parse(r.body) as unknown),
    close: () => {
      for (const res of open) res.destroy();
      server.closeAllConnections();
      return new Promise((r) => server.close(() => r()));
    },
  };
}
