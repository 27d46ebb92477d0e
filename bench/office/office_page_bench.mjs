// The office page's main thread while an agent reply arrives, in the real
// application against the stand-in agent service:
//
//   node bench/office/office_page_bench.mjs <build folder>
//
// Each hostile reply (bench/hostile_answers.mjs, the shared kinds and the
// office's own) and a plain reply of the same size stream into the page in
// pieces; a probe in the page counts the main thread's busy time and its
// longest task from the send until a second after the turn has ended. Then
// the page is loaded again with the hostile replies stored, and the same is
// measured over the load.
//
// Knobs: KESTRO_BENCH_OFFICE_CHARS (reply size, 16384), KESTRO_BENCH_OFFICE_ROUNDS
// (rounds of each reply, 3), KESTRO_BENCH_OFFICE_PIECE (characters per stream
// piece, 500), KESTRO_BENCH_OFFICE_PAUSE_MS (between pieces, 5).
// Needs a display and the office server's fixed ports (run.sh gives both).
// Prints figures; judges none.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { Driver, eventually, sleep } from "../../tests/e2e/webdriver.mjs";
import { testWorld } from "../../tests/e2e/world.mjs";
import { median, PROBE_START, PROBE_STOP } from "../page_probe.mjs";
import { HOSTILE_KINDS, OFFICE_HOSTILE_KINDS, hostileAnswer, plainAnswer } from "../hostile_answers.mjs";

const count = (name, fallback) => {
  const value = Number.parseInt(process.env[name] ?? "", 10);
  return Number.isFinite(value) && value > 0 ? value : fallback;
};
const chars = count("KESTRO_BENCH_OFFICE_CHARS", 16 * 1024);
const rounds = count("KESTRO_BENCH_OFFICE_ROUNDS", 3);
const pieceChars = count("KESTRO_BENCH_OFFICE_PIECE", 500);
const pauseMs = count("KESTRO_BENCH_OFFICE_PAUSE_MS", 5);

const office = "http://127.0.0.1:19000";
const agentService = "http://127.0.0.1:18925";
const ownOrigin = "kestro://localhost";
const page = `${ownOrigin}/office.html`;


async function officeServer(method, route, body) {
  const response = await fetch(office + route, {
    method,
    headers: { Origin: ownOrigin, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${await response.text()}`);
  return response.json();
}

async function agentControl(route, body) {
  const response = await fetch(agentService + route, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${route}: ${response.status}`);
}

const event = (value) => `data: ${JSON.stringify(value)}\n\n`;
/** The reply as the agent service streams it: announced, then in pieces of `pieceChars`. */
function replyPieces(reply) {
  const pieces = [event({ object: "message", type: "message", id: "b1", status: "in_progress" })];
  for (let i = 0; i < reply.length; i += pieceChars)
    pieces.push(event({ object: "content", type: "text", delta: true, msg_id: "b1", text: reply.slice(i, i + pieceChars) }));
  pieces.push("data: [DONE]\n\n");
  return pieces;
}

/** One reply streamed into the page: the probe's figures, and how the reply was drawn. */
async function drawReply(session, reply) {
  await agentControl("/__fake/chat-script", { pause_ms: pauseMs, pieces: replyPieces(reply) });
  // A panel of earlier turns would be laid out again with each drawing: each reply starts alone.
  await session.execute(`document.getElementById("stream-output-panel").replaceChildren(); ${PROBE_START}`);
  await session.execute(`
    document.getElementById("message-input").value = "奏来";
    document.getElementById("imperial-submit").click();
    return null;`);
  await eventually(() => session.execute('return document.getElementById("message-input").disabled === false'), 120000, 20);
  // The drawing that follows the turn's end (style, layout, paint) counts too.
  await sleep(1000);
  const figures = await session.execute(PROBE_STOP);
  const drawn = await session.execute(`
    const replies = document.querySelectorAll("#stream-output-panel .reply");
    const last = replies[replies.length - 1];
    return { length: last.textContent.length, plain: !!last.querySelector(".plain-reply"), elements: last.querySelectorAll("*").length };`);
  return { ...figures, ...drawn };
}

/** A load of the page with `records` stored, measured from the navigation until the page has been quiet a while. */
async function loadWith(session, records) {
  await officeServer("POST", "/api/chat-history", records);
  await session.navigate(page);
  await eventually(() => session.execute('return document.readyState === "complete" && !!document.getElementById("game-container").dataset.renderer'), 120000);
  await session.execute(PROBE_START);
  await eventually(() => session.execute(`return document.querySelectorAll("#stream-output-panel .question").length === ${records.length}`), 60000);
  // Scrolled through once, as a reader does: each record is drawn as it shows.
  for (let i = 0; i < records.length; i++) {
    await session.execute(`document.querySelectorAll("#stream-output-panel .turn")[${i}].scrollIntoView(); return null;`);
    await sleep(400);
  }
  await sleep(1000);
  return session.execute(PROBE_STOP);
}

async function startAgentService(build, world) {
  const child = spawn(path.join(build, "tests/fakes/kestro.exe"), ["app", "--host", "127.0.0.1", "--port", "18925"], {
    env: { ...process.env, HOME: world.dirs.home },
    stdio: "ignore",
  });
  await eventually(async () => (await fetch(`${agentService}/`)).ok);
  return child;
}

async function main() {
  const build = path.resolve(process.argv[2] || "build-bench");
  const binary = path.join(build, "src/kestro");
  if (!fs.existsSync(binary)) {
    console.log(`not measured: ${binary} is missing`);
    return 1;
  }
  const world = testWorld(binary);
  let driver;
  let session;
  let agent;
  try {
    driver = await Driver.start();
    const { binary: launcher, args } = world.launch();
    session = await driver.newSession(launcher, args);
    await eventually(() => officeServer("GET", "/status"), 120000);
    await officeServer("POST", "/api/chat-history", []);
    await session.windowFor("login_panel");
    await eventually(() => session.execute('return document.readyState === "complete"'));
    await session.navigate(page);
    await eventually(() => session.execute('return !!document.getElementById("game-container").dataset.renderer'), 120000);
    agent = await startAgentService(build, world);

    const kinds = [...Object.keys(HOSTILE_KINDS), ...Object.keys(OFFICE_HOSTILE_KINDS)];
    const plain = plainAnswer(chars);
    // One discarded reply fills the caches (the worker's script, the JIT).
    await drawReply(session, plain);
    const runs = new Map([["plain reply", []], ...kinds.map((k) => [k, []])]);
    for (let r = 0; r < rounds; r++) {
      runs.get("plain reply").push(await drawReply(session, plain));
      for (const kind of kinds) runs.get(kind).push(await drawReply(session, hostileAnswer(kind, chars)));
    }
    // The page's own work with no reply coming (the court scene's frames, its polls): what every figure includes.
    const quiet = [];
    for (let r = 0; r < rounds; r++) {
      await session.execute(PROBE_START);
      await sleep(3000);
      quiet.push(await session.execute(PROBE_STOP));
    }
    const base = median(runs.get("plain reply").map((x) => x.busy));
    console.log(`Office page, replies of ${(chars / 1024).toFixed(0)} KB streamed in pieces of ${pieceChars} characters ${pauseMs} ms apart (${rounds} rounds; medians)`);
    console.log(`  no reply, 3 s: longest task ${median(quiet.map((x) => x.longest)).toFixed(0)} ms, busy ${median(quiet.map((x) => x.busy)).toFixed(0)} ms`);
    console.log(`  ${"reply".padEnd(30)} ${"longest task".padStart(12)} ${"busy".padStart(9)} ${"x plain".padStart(8)}  drawn as`);
    let worstLongest = 0;
    let worstRatio = 0;
    for (const [name, xs] of runs) {
      const longest = median(xs.map((x) => x.longest));
      const busy = median(xs.map((x) => x.busy));
      const last = xs.at(-1);
      if (name !== "plain reply") {
        worstLongest = Math.max(worstLongest, longest);
        worstRatio = Math.max(worstRatio, busy / base);
      }
      const drawn = last.plain ? "text" : `Markdown, ${last.elements} elements`;
      console.log(
        `  ${name.padEnd(30)} ${`${longest.toFixed(0)} ms`.padStart(12)} ${`${busy.toFixed(0)} ms`.padStart(9)} ${`${(busy / base).toFixed(2)}x`.padStart(8)}  ${drawn}   (longest: ${xs.map((x) => x.longest.toFixed(0)).join(" ")})`,
      );
    }
    console.log(`  worst hostile reply: longest task ${worstLongest.toFixed(0)} ms (aim < 250 ms), busy ${worstRatio.toFixed(2)}x the plain reply's (aim < 3x)`);

    // A load with every hostile reply stored, against one with as many plain ones.
    const stamp = (answer, i) => ({ question: `奏${i}`, answer, time: i + 1 });
    const hostileRecords = kinds.map((k, i) => stamp(hostileAnswer(k, chars), i));
    const plainRecords = kinds.map((_k, i) => stamp(plain, i));
    const loads = { plain: [], hostile: [] };
    for (let r = 0; r < rounds; r++) {
      loads.plain.push(await loadWith(session, plainRecords));
      loads.hostile.push(await loadWith(session, hostileRecords));
    }
    console.log(`A load of the page with ${kinds.length} stored replies, each scrolled into view`);
    for (const [name, xs] of Object.entries(loads))
      console.log(
        `  ${`${name} records`.padEnd(30)} ${`${median(xs.map((x) => x.longest)).toFixed(0)} ms`.padStart(12)} ${`${median(xs.map((x) => x.busy)).toFixed(0)} ms`.padStart(9)}   (longest: ${xs.map((x) => x.longest.toFixed(0)).join(" ")})`,
      );
    await officeServer("POST", "/api/chat-history", []);
    return 0;
  } catch (e) {
    console.log(`not measured: ${e && e.stack ? e.stack : e}`);
    return 1;
  } finally {
    if (agent) agent.kill("SIGTERM");
    if (session) await session.end();
    if (driver) await driver.stop();
    world.cleanup();
  }
}

process.exit(await main());
