// The harness's end of the pages' reports: an HTTP listener on 127.0.0.1 that
// records each request's name (its path), its JSON body and when it arrived.
import http from "node:http";
import { performance } from "node:perf_hooks";

function parseBody(text) {
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

export async function startListener() {
  const reports = [];
  const waiters = new Set();
  const server = http.createServer((request, response) => {
    // Taken when the request arrives, before its body: that moment is the signal.
    const at = performance.now();
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      response.writeHead(204, { "Access-Control-Allow-Origin": "*" });
      response.end();
      const what = new URL(request.url, "http://127.0.0.1").pathname.slice(1);
      reports.push({ what, at, data: parseBody(body) });
      for (const wake of waiters) wake();
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });

  // The first report (from `from` on) that `matches` accepts; rejects when
  // `failure` settles first or after `limitMs` (a guard against hangs).
  function waitFor(matches, { from = 0, limitMs = 60000, failure } = {}) {
    return new Promise((resolve, reject) => {
      let timer;
      const done = (fn, value) => {
        waiters.delete(check);
        clearTimeout(timer);
        fn(value);
      };
      const check = () => {
        const failed = reports.slice(from).find((r) => r.what === "failed");
        if (failed) return done(reject, new Error(`a page reported: ${failed.data.error}`));
        const found = reports.slice(from).find(matches);
        if (found) done(resolve, found);
      };
      timer = setTimeout(() => done(reject, new Error(`no report within ${limitMs} ms`)), limitMs);
      waiters.add(check);
      if (failure) failure.then((why) => done(reject, new Error(why)));
      check();
    });
  }

  return {
    port: server.address().port,
    reports,
    waitFor,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
