// A stand-in for the local proxy client many users run: one port of
// 127.0.0.1 speaking HTTP (absolute-form requests), CONNECT and SOCKS 5, as
// strict as such a client. It resolves only the names of its `hosts` map
// (and addresses), so a name nothing else resolves is reachable through it
// alone. With `auth` it asks for a password: HTTP and CONNECT get 407 with
// a Basic challenge until they bring `Proxy-Authorization`, SOCKS offers
// only the username/password method. Every request is recorded, refused
// ones too. With `portal(host, path)` true for a plain HTTP request, the
// proxy answers it as a Wi-Fi login page does: 200 and its HTML page.
//
//   const proxy = await startFakeProxy({ hosts: { "maker.test": "127.0.0.1" }, auth: { user: "u", password: "p" } });
//   proxy.port; proxy.url;           // "http://127.0.0.1:PORT"
//   proxy.requests();                // [{kind: "http"|"connect"|"socks", host, port, method, path, status, authorized, body}]
//   await proxy.stop();
import http from "node:http";
import net from "node:net";

export async function startFakeProxy({ hosts = {}, auth = null, portal = () => false } = {}) {
  const requests = [];
  const sockets = new Set();
  const expected = auth ? `Basic ${Buffer.from(`${auth.user}:${auth.password}`).toString("base64")}` : null;
  const resolve = (host) => {
    const name = host.replace(/^\[|\]$/g, "").toLowerCase();
    if (Object.hasOwn(hosts, name)) return hosts[name];
    return net.isIP(name) ? name : null;
  };
  const authorized = (headers) => !expected || headers["proxy-authorization"] === expected;

  const web = http.createServer((req, res) => {
    let target;
    try {
      target = new URL(req.url);
    } catch {
      requests.push({ kind: "http", host: "", port: 0, method: req.method, path: req.url, status: 400, authorized: false, body: "" });
      return res.writeHead(400).end("absolute-form requests only");
    }
    const port = Number(target.port || 80);
    const record = { kind: "http", host: target.hostname, port, method: req.method, path: target.pathname + target.search, authorized: authorized(req.headers), body: "" };
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      record.body = Buffer.concat(chunks).toString("utf8");
      requests.push(record);
      if (!record.authorized) {
        record.status = 407;
        return res.writeHead(407, { "Proxy-Authenticate": 'Basic realm="fake proxy"', "Content-Length": "0" }).end();
      }
      if (portal(target.hostname, target.pathname)) {
        record.status = 200;
        record.portal = true;
        return res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(PORTAL_PAGE);
      }
      const address = resolve(target.hostname);
      if (!address) {
        record.status = 502;
        return res.writeHead(502, { "Content-Type": "text/plain" }).end(`cannot resolve ${target.hostname}`);
      }
      const headers = { ...req.headers };
      delete headers["proxy-authorization"];
      delete headers["proxy-connection"];
      const upstream = http.request({ host: address, port, method: req.method, path: record.path, headers }, (answer) => {
        record.status = answer.statusCode;
        res.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
        answer.pipe(res);
      });
      upstream.on("error", () => {
        record.status = 502;
        if (!res.headersSent) res.writeHead(502).end();
        else res.destroy();
      });
      upstream.end(Buffer.concat(chunks));
    });
  });

  web.on("connect", (req, client, head) => {
    const [host, portText] = splitHostPort(req.url);
    const record = { kind: "connect", host, port: Number(portText), method: "CONNECT", path: "", authorized: authorized(req.headers), body: "" };
    requests.push(record);
    if (!record.authorized) {
      record.status = 407;
      return client.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="fake proxy"\r\nContent-Length: 0\r\n\r\n');
    }
    const address = resolve(host);
    if (!address) {
      record.status = 502;
      return client.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
    tunnel(client, address, record.port, head, () => client.write("HTTP/1.1 200 Connection Established\r\n\r\n"), () => {
      record.status = 502;
      client.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    });
    record.status = 200;
  });

  // SOCKS 5 (RFC 1928, RFC 1929 for the password).
  function socks(client, first) {
    let buffer = first;
    let stage = "greeting";
    const take = (n) => {
      const part = buffer.subarray(0, n);
      buffer = buffer.subarray(n);
      return part;
    };
    const record = { kind: "socks", host: "", port: 0, method: "CONNECT", path: "", authorized: !auth, body: "" };
    const step = () => {
      for (;;) {
        if (stage === "greeting") {
          if (buffer.length < 2 || buffer.length < 2 + buffer[1]) return;
          const methods = [...take(2 + buffer[1]).subarray(2)];
          const wanted = auth ? 2 : 0;
          if (!methods.includes(wanted)) {
            client.end(Buffer.from([5, 0xff]));
            requests.push({ ...record, status: 407 });
            return;
          }
          client.write(Buffer.from([5, wanted]));
          stage = auth ? "password" : "request";
        } else if (stage === "password") {
          if (buffer.length < 2) return;
          const ulen = buffer[1];
          if (buffer.length < 3 + ulen || buffer.length < 3 + ulen + buffer[2 + ulen]) return;
          const plen = buffer[2 + ulen];
          const part = take(3 + ulen + plen);
          const user = part.subarray(2, 2 + ulen).toString();
          const password = part.subarray(3 + ulen).toString();
          record.authorized = user === auth.user && password === auth.password;
          if (!record.authorized) {
            client.end(Buffer.from([1, 1]));
            requests.push({ ...record, status: 407 });
            return;
          }
          client.write(Buffer.from([1, 0]));
          stage = "request";
        } else if (stage === "request") {
          if (buffer.length < 5) return;
          const type = buffer[3];
          const length = type === 1 ? 4 : type === 4 ? 16 : 1 + buffer[4];
          if (buffer.length < 4 + length + 2) return;
          const part = take(4 + length + 2);
          const address = part.subarray(4, 4 + length);
          record.host =
            type === 1 ? [...address].join(".") : type === 4 ? ipv6Text(address) : address.subarray(1).toString();
          record.port = part.readUInt16BE(4 + length);
          requests.push(record);
          const reply = (code) => Buffer.from([5, code, 0, 1, 0, 0, 0, 0, 0, 0]);
          const resolved = resolve(record.host);
          if (part[1] !== 1 || !resolved) {
            record.status = 502;
            client.end(reply(part[1] !== 1 ? 7 : 4));
            return;
          }
          client.removeListener("data", onData);
          record.status = 200;
          tunnel(client, resolved, record.port, buffer, () => client.write(reply(0)), () => {
            record.status = 502;
            client.end(reply(5));
          });
          return;
        }
      }
    };
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      step();
    };
    client.on("data", onData);
    step();
  }

  const front = net.createServer((client) => {
    sockets.add(client);
    client.on("close", () => sockets.delete(client));
    client.on("error", () => client.destroy());
    client.once("data", (first) => {
      if (first[0] === 5) return socks(client, first);
      client.unshift(first);
      web.emit("connection", client);
    });
  });
  await new Promise((r) => front.listen(0, "127.0.0.1", r));
  const port = front.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests: () => requests.slice(),
    stop: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        front.close(() => r());
      }),
  };

  function tunnel(client, host, port, head, opened, failed) {
    const upstream = net.connect(port, host);
    let connected = false;
    sockets.add(upstream);
    upstream.once("connect", () => {
      connected = true;
      opened();
      if (head && head.length) upstream.write(head);
      client.pipe(upstream);
      upstream.pipe(client);
    });
    upstream.on("error", () => {
      if (!connected) failed();
      else client.destroy();
    });
    upstream.on("close", () => {
      sockets.delete(upstream);
      client.end();
    });
    client.on("close", () => upstream.destroy());
  }
}

export const PORTAL_PAGE =
  '<!DOCTYPE html><html><head><title>Guest Wi-Fi</title></head><body><form action="/login"><p>Sign in to use the Internet</p><input name="room"></form></body></html>';

function splitHostPort(text) {
  const at = text.lastIndexOf(":");
  return [text.slice(0, at).replace(/^\[|\]$/g, ""), text.slice(at + 1)];
}

function ipv6Text(bytes) {
  const groups = [];
  for (let i = 0; i < 16; i += 2) groups.push(bytes.readUInt16BE(i).toString(16));
  return groups.join(":");
}
