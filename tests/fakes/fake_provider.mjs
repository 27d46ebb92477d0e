// A stand-in for an outside model provider's OpenAI-style API, for the home
// page's provider key test. Any base path works; the path decides nothing
// except that one holding "/nolist/" has no models listing (404).
//
//   GET  <base>/models            200 with a listing for a known key, else 401
//   POST <base>/chat/completions  200 with a one-token answer for a known key, else 401
//   GET  /__requests              every request: {method, path, headers, body}
//
//   const provider = await startFakeProvider({ keys: ["sk-good-0123456789"] });
//   provider.url  // "http://127.0.0.1:PORT"
import http from "node:http";

export async function startFakeProvider({ keys = [] } = {}) {
  const requests = [];
  const known = new Set(keys);
  const keyOf = (headers) => {
    const auth = String(headers.authorization ?? "");
    if (auth.startsWith("Bearer ")) return auth.slice(7);
    return String(headers["x-api-key"] ?? headers["api-key"] ?? headers["x-goog-api-key"] ?? "");
  };
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const path = (req.url ?? "").split("?")[0];
      const json = (status, value) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(value));
      if (path === "/__requests") return json(200, requests);
      requests.push({ method: req.method, path, headers: req.headers, body });
      const allowed = known.has(keyOf(req.headers));
      if (req.method === "GET" && path.endsWith("/models")) {
        if (path.includes("/nolist/")) return json(404, { error: { message: "not found" } });
        if (!allowed) return json(401, { error: { message: "invalid api key" } });
        return json(200, { object: "list", data: [{ id: "fake-model", object: "model" }] });
      }
      if (req.method === "POST" && path.endsWith("/chat/completions")) {
        if (!allowed) return json(401, { error: { message: "invalid api key" } });
        return json(200, { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "h" } }] });
      }
      json(404, { error: { message: "not found" } });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests: () => requests.slice(),
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
