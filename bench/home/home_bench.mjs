// The home window's figures, in the real application against the fakes:
//
//   node bench/home/home_bench.mjs <build folder>
//
// 1. What the window loads before its first paint (brotli, as the pages are
//    packed), beside its cold start: from the application's start to the
//    home window's first paint, after the start-up has handed over.
// 2. A 200 KB answer with an unnamed code block, streamed into the chat in
//    100-character pieces, against the same answer arriving in one piece:
//    the time the window's main thread ran while the answer was drawn (the
//    scheduler's count, in runs without the probe), beside what reading the
//    same stream alone costs it, and the longest task (the probe's).
//
// 3. Hostile answers (bench/hostile_answers.mjs), each streamed in pieces
//    and in one piece, against a plain answer of the same size drawn the
//    same way in the same round: the main thread's longest task and busy
//    time while it arrives and is drawn.
//
// Knobs: KESTRO_BENCH_HOME_STARTS (cold starts, 3), KESTRO_BENCH_HOME_ROUNDS
// (rounds of each answer, 3), KESTRO_BENCH_HOME_PAUSE_MS (between pieces, 2),
// KESTRO_BENCH_HOME_HOSTILE_CHARS (size of each hostile answer, 16384),
// KESTRO_BENCH_HOME_ONLY ("hostile": only the hostile answers; "stream":
// only the long answer),
// KESTRO_BENCH_HOME_KINDS (hostile kinds whose name holds one of these
// comma-separated words; all by default).
// Needs a display (run.sh provides one). Prints figures; judges none.
import fs from "node:fs";
import path from "node:path";

import { HOSTILE_KINDS, hostileAnswer, plainAnswer } from "../hostile_answers.mjs";
import { answerPieces, newTask, piecesOf, send } from "../../tests/e2e/home_chat_actions.mjs";
import { startHome, ZODUZ_ORIGIN } from "../../tests/e2e/home_harness.mjs";
import { eventually, sleep } from "../../tests/e2e/webdriver.mjs";
import { processesOf } from "../../tests/e2e/world.mjs";
import { displayServers, mainThreadTimes, median, otherThreadsTime, PROBE_START, PROBE_STOP } from "../page_probe.mjs";
import { entryWeight } from "./page_weight.mjs";

const count = (name, fallback) => {
  const value = Number.parseInt(process.env[name] ?? "", 10);
  return Number.isFinite(value) && value >= 0 ? value : fallback;
};
const starts = Math.max(1, count("KESTRO_BENCH_HOME_STARTS", 3));
const rounds = Math.max(1, count("KESTRO_BENCH_HOME_ROUNDS", 3));
const pauseMs = count("KESTRO_BENCH_HOME_PAUSE_MS", 2);
const hostileChars = Math.max(1024, count("KESTRO_BENCH_HOME_HOSTILE_CHARS", 16 * 1024));
const only = process.env.KESTRO_BENCH_HOME_ONLY ?? "";
const kindWords = (process.env.KESTRO_BENCH_HOME_KINDS ?? "").split(",").map((w) => w.trim()).filter(Boolean);
const ANSWER_CHARS = 200 * 1024;
const END = "This is where the answer ends.";

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;

/** An answer as an agent writes one: prose with marks and links, a list, and a long code block without a language. */
function longAnswer() {
  const sentence = (i) =>
    `Step ${i} looks at the **input** once more, keeps what the _previous_ step found, calls \`check(${i})\` and links [the notes](https://example.com/notes/${i}). `;
  const paragraph = (i) => Array.from({ length: 3 }, (_, k) => sentence(i * 3 + k)).join("");
  const code = "```\n" + Array.from({ length: 600 }, (_, i) => `for (int i${i} = 0; i${i} < n; ++i${i}) total += values[i${i}] * ${i};`).join("\n") + "\n```";
  const list = Array.from({ length: 40 }, (_, i) => `- item ${i}: *checked* and kept`).join("\n");
  const parts = [];
  let length = 0;
  for (let i = 0; length < ANSWER_CHARS; i++) {
    const part = i === 60 ? code : i === 30 ? list : paragraph(i);
    parts.push(part);
    length += part.length + 2;
  }
  parts.push(END);
  return parts.join("\n\n");
}

/** The application's start as wall-clock milliseconds, from /proc. */
function processStart(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[19]);
  const boot = Number(/^btime (\d+)/m.exec(fs.readFileSync("/proc/stat", "utf8"))[1]);
  return boot * 1000 + (ticks * 1000) / 100;
}

function applicationPid(home) {
  return home.app.pids.find((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("kestro");
    } catch {
      return false;
    }
  });
}

/** The home window's first paint: wall-clock milliseconds, and since the page's own navigation. */
async function firstPaint(home) {
  await home.window();
  return home.app.run(
    `const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
     const nav = performance.getEntriesByType("navigation")[0];
     const at = paint ? paint.startTime : nav ? nav.loadEventEnd : 0;
     return { wall: performance.timeOrigin + at, page: at, what: paint ? "first contentful paint" : "load event" };`,
  );
}

/** The web processes of the application's windows. */
function webProcesses(home) {
  return processesOf(home.world).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces");
    } catch {
      return false;
    }
  });
}

/**
 * Runs `work` and answers what it cost the windows' main threads (cpu, and
 * wait: ready to run but without a core), their other threads (compositing,
 * rasterising, workers) and the display server.
 */
async function threadTimes(home, work) {
  const pids = webProcesses(home);
  const display = displayServers();
  const cost = () => ({ ...mainThreadTimes(pids), others: otherThreadsTime(pids), display: mainThreadTimes(display).cpu });
  const before = cost();
  await work();
  const after = cost();
  return Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));
}

/**
 * Sends a question and draws the answer the agent service streams back as
 * `pieces`, `pause` ms apart. With `probe`: the probe's figures; without:
 * the main thread's own time (cpu) and its waits for a core (wait).
 */
async function drawAnswer(home, pieces, pause, { probe = true } = {}) {
  await newTask(home);
  await home.zoduz("/chat-script", { pieces: answerPieces(pieces), pause_ms: pause });
  await send(home, "写一个很长的回答");
  if (!probe) return threadTimes(home, () => answerDrawn(home));
  await home.app.run(PROBE_START);
  await answerDrawn(home);
  return home.app.run(PROBE_STOP);
}

/** Waits until the last answer is complete and drawn whole. */
async function answerDrawn(home) {
  // Only the card's status is read while it streams: reading its whole text
  // would cost the page more than drawing it.
  await eventually(
    () => home.app.run(`return Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1)?.dataset.status === "completed";`),
    120000,
  );
  // And until the answer worker has no part of it left to do: the trees it
  // sends back are drawn by the page too.
  await eventually(
    () => home.app.run(`return Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1)?.querySelector("[data-pending]") === null;`),
    120000,
  ).catch(async (e) => {
    const left = await home.app.run(
      `return Array.from(Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1).querySelectorAll(".agent-block[data-pending]")).map((b) => b.textContent.slice(0, 60));`,
    );
    throw new Error(`${e.message}; parts still pending: ${JSON.stringify(left)}`);
  });
  // The drawing that follows the last piece (style, layout, paint) counts too.
  await sleep(1000);
  const shown = await home.app.run(`return Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1).textContent.includes(arguments[0]);`, [END]);
  if (!shown) throw new Error("the answer did not arrive whole");
}

/**
 * What the window's main thread spends on the stream of `pieces` alone: the
 * page fetches the same chat turn from the agent service and reads it to its
 * end, drawing nothing. No change to the page takes this share away.
 */
async function readAlone(home, pieces, pause) {
  await home.zoduz("/chat-script", { pieces: answerPieces(pieces), pause_ms: pause });
  return threadTimes(home, async () => {
    const read = await home.app.run(
      `return (async () => {
         const reply = await fetch(args[0], { method: "POST", headers: { "Content-Type": "application/json" },
           body: JSON.stringify({ input: [{ role: "user", type: "message", content: [{ type: "text", text: "只读一遍" }] }], session_id: "", user_id: "default", channel: "console", stream: true }) });
         const reader = reply.body.getReader();
         let bytes = 0;
         for (;;) { const { done, value } = await reader.read(); if (done) return bytes; bytes += value.length; }
       })();`,
      [`${ZODUZ_ORIGIN}/api/console/chat`],
    );
    if (!(read > 0)) throw new Error("the stream read alone was empty");
    // As long as a drawn answer is given after its end.
    await sleep(1000);
  });
}

/**
 * Each hostile answer, and a plain answer of the same size, streamed in
 * pieces of 100 characters and in one piece: the longest task and the busy
 * time while it arrives and is drawn. Each round draws the plain answer and
 * then every hostile one, so a hostile answer's busy time is judged against
 * the plain answer's of its own round, as measured: a share of quiet time
 * taken off both could leave the plain answer at nothing.
 */
async function hostileAnswers(home) {
  const ways = [
    ["streamed", (text) => piecesOf(`${text}\n\n${END}`, 100)],
    ["in one", (text) => [`${text}\n\n${END}`]],
  ];
  // One discarded answer fills the caches (the renderer's chunk, the worker, the JIT).
  await drawAnswer(home, ways[0][1](plainAnswer(hostileChars)), pauseMs);
  const kinds = Object.keys(HOSTILE_KINDS).filter((k) => kindWords.length === 0 || kindWords.some((w) => k.includes(w)));
  const runs = new Map();
  const keep = (name, x) => runs.set(name, [...(runs.get(name) ?? []), x]);
  for (let r = 0; r < rounds; r++)
    for (const [way, pieces] of ways) {
      const reference = await drawAnswer(home, pieces(plainAnswer(hostileChars)), pauseMs);
      keep(`plain answer, ${way}`, reference);
      for (const kind of kinds) {
        const x = await drawAnswer(home, pieces(hostileAnswer(kind, hostileChars)), pauseMs);
        x.ratio = x.busy / reference.busy;
        keep(`${kind}, ${way}`, x);
      }
    }
  console.log(`Hostile answers of ${kb(hostileChars)}, streamed in pieces of 100 characters ${pauseMs} ms apart and in one piece (${rounds} rounds; busy as measured)`);
  let worst = { longest: 0, ratio: 0 };
  for (const [name, xs] of runs) {
    const longest = median(xs.map((x) => x.longest));
    const ratio = xs[0].ratio === undefined ? "" : `, ${median(xs.map((x) => x.ratio)).toFixed(2)}x the plain answer's of its round`;
    if (xs[0].ratio !== undefined) worst = { longest: Math.max(worst.longest, longest), ratio: Math.max(worst.ratio, median(xs.map((x) => x.ratio))) };
    console.log(
      `  ${name.padEnd(40)} longest task ${longest.toFixed(0).padStart(5)} ms, busy ${median(xs.map((x) => x.busy)).toFixed(0).padStart(6)} ms over ${median(xs.map((x) => x.wall)).toFixed(0).padStart(6)} ms${ratio}   (longest: ${xs.map((x) => x.longest.toFixed(0)).join(" ")})`,
    );
  }
  console.log(`  worst: longest task ${worst.longest.toFixed(0)} ms (aim < 250 ms), busy ${worst.ratio.toFixed(2)}x the plain answer's (aim < 3x)`);
}

/**
 * The long answer streamed against the same answer in one piece. Each round
 * draws both with the probe (for the longest task) and without it (for the
 * main thread's own time), and reads the stream once more with nothing
 * drawn. The probe's busy time is printed too: it also counts the while the
 * thread was ready but other processes held the cores, which a stream of
 * thousands of pieces makes long.
 */
async function longAnswerFigures(home) {
  const reply = longAnswer();
  const streamedPieces = piecesOf(reply, 100);
  const runs = { once: [], streamed: [], onceCpu: [], streamedCpu: [], alone: [] };
  // One discarded answer fills the caches (the renderer's chunk, the JIT).
  await drawAnswer(home, [reply], 100);
  for (let r = 0; r < rounds; r++) {
    runs.once.push(await drawAnswer(home, [reply], 100));
    runs.streamed.push(await drawAnswer(home, streamedPieces, pauseMs));
    runs.onceCpu.push(await drawAnswer(home, [reply], 100, { probe: false }));
    runs.streamedCpu.push(await drawAnswer(home, streamedPieces, pauseMs, { probe: false }));
    runs.alone.push(await readAlone(home, streamedPieces, pauseMs));
  }
  const med = (xs, key) => median(xs.map((x) => x[key]));
  const list = (xs, key) => xs.map((x) => x[key].toFixed(0)).join(" ");
  const ms = (x) => `${x.toFixed(0).padStart(6)} ms`;
  const once = med(runs.onceCpu, "cpu");
  const streamed = med(runs.streamedCpu, "cpu");
  const alone = med(runs.alone, "cpu");
  console.log(`A ${kb(reply.length)} answer with an unnamed code block, ${streamedPieces.length} pieces of 100 characters ${pauseMs} ms apart (${rounds} rounds)`);
  console.log(`  main thread on a core, in one  ${ms(once)}   (runs: ${list(runs.onceCpu, "cpu")})`);
  console.log(`  main thread on a core, streamed${ms(streamed)}   (runs: ${list(runs.streamedCpu, "cpu")})`);
  console.log(`    of which reading the stream  ${ms(alone)}   (the same stream read alone, nothing drawn; runs: ${list(runs.alone, "cpu")})`);
  console.log(`  ratio streamed/in one: ${(streamed / once).toFixed(2)}x (aim <= 3x); drawing alone, less the reading: ${((streamed - alone) / once).toFixed(2)}x`);
  console.log(`  longest task: in one ${med(runs.once, "longest").toFixed(0)} ms, streamed ${med(runs.streamed, "longest").toFixed(0)} ms (aim <= 100 ms)   (streamed: ${list(runs.streamed, "longest")})`);
  console.log(
    `  the probe's busy time: in one ${med(runs.once, "busy").toFixed(0)} ms, streamed ${med(runs.streamed, "busy").toFixed(0)} ms (${(med(runs.streamed, "busy") / med(runs.once, "busy")).toFixed(2)}x); ` +
      `the main thread's waits for a core without the probe: in one ${med(runs.onceCpu, "wait").toFixed(0)} ms, streamed ${med(runs.streamedCpu, "wait").toFixed(0)} ms`,
  );
  console.log(
    `  while streamed, on the other cores: the window's other threads (compositing, rasterising, workers) ${med(runs.streamedCpu, "others").toFixed(0)} ms, the display server ${med(runs.streamedCpu, "display").toFixed(0)} ms ` +
      `(in one: ${med(runs.onceCpu, "others").toFixed(0)} ms, ${med(runs.onceCpu, "display").toFixed(0)} ms)`,
  );
}

async function main() {
  const build = path.resolve(process.argv[2] || "build-bench");
  const binary = path.join(build, "src/kestro");
  if (!fs.existsSync(binary)) {
    console.log(`not measured: ${binary} is missing`);
    return 1;
  }
  const weight = entryWeight(path.join(build, "src/context/web-dist"), "home.html");
  const cold = [];
  const page = [];
  let home;
  let what = "";
  try {
    if (only === "stream") {
      home = await startHome(build);
      await home.window();
      await longAnswerFigures(home);
      return 0;
    }
    if (only === "hostile") {
      home = await startHome(build);
      await home.window();
      await hostileAnswers(home);
      return 0;
    }
    for (let i = 0; i < starts; i++) {
      if (home) {
        await home.stop();
        home.world.cleanup();
      }
      home = await startHome(build);
      const paint = await firstPaint(home);
      cold.push(paint.wall - processStart(applicationPid(home)));
      page.push(paint.page);
      what = paint.what;
    }
    console.log("Home window");
    console.log(`  before its first paint: ${weight.files.length} files, ${kb(weight.raw)}, brotli ${kb(weight.brotli)} (aim <= 300 KB); ${weight.laterChunks} chunks load when needed`);
    console.log(`  cold start to its ${what}: median ${median(cold).toFixed(0)} ms (runs: ${cold.map((c) => c.toFixed(0)).join(" ")} ms), of which the page itself ${median(page).toFixed(0)} ms`);

    await longAnswerFigures(home);
    await hostileAnswers(home);
    return 0;
  } catch (e) {
    console.log(`not measured: ${e && e.stack ? e.stack : e}`);
    return 1;
  } finally {
    if (home) {
      await home.stop();
      home.world.cleanup();
    }
  }
}

process.exit(await main());
