// The office route of the home window over a day in the tray, in the real
// application against the stand-ins:
//
//   bench/office/page.sh <build folder> visits
//
// 1. What a still office view costs: the share of a core each process took
//    (the home window's web process, the other web processes, the
//    application, the display server) over the same time with the office
//    shown and nothing happening, and with the chat route shown.
// 2. The window's longest task while the office view opens, on the first
//    visit and on later ones (the probe runs in the home document, whose
//    main thread the office frame shares).
// 3. The home window's web process's memory (PSS) after the first visit,
//    after more visits (each the chat route, then the office again), and
//    after reloads of the office frame without leaving the route.
//
// KESTRO_BENCH_OFFICE_PAGES="name=folder,name=folder" runs the whole round
// once per page folder (the application serves it instead of its embedded
// pages), so that two builds of the pages are measured side by side on the
// same display; without it the embedded pages are measured.
// Knobs: KESTRO_BENCH_OFFICE_VISITS (20), KESTRO_BENCH_OFFICE_RELOADS (10),
// KESTRO_BENCH_OFFICE_STILL_S (seconds each CPU share is read over, 10).
// Needs a display (page.sh gives one). Prints figures; judges none.
import fs from "node:fs";
import path from "node:path";

import { startHome } from "../../tests/e2e/home_harness.mjs";
import { eventually, sleep } from "../../tests/e2e/webdriver.mjs";
import { processesOf } from "../../tests/e2e/world.mjs";
import { displayServers, median, PROBE_START, PROBE_STOP } from "../page_probe.mjs";

const count = (name, fallback) => {
  const value = Number.parseInt(process.env[name] ?? "", 10);
  return Number.isFinite(value) && value > 0 ? value : fallback;
};
const visits = count("KESTRO_BENCH_OFFICE_VISITS", 20);
const reloads = count("KESTRO_BENCH_OFFICE_RELOADS", 10);
const stillSeconds = count("KESTRO_BENCH_OFFICE_STILL_S", 10);
const CLOCK_TICKS = 100;
const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;

const comm = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

/** The proportional set size of a process, in KB (0 when it is gone). */
function pss(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
  } catch {
    return 0;
  }
}

/** The CPU time of a process, all its threads, in seconds. */
function cpuSeconds(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
  } catch {
    return 0;
  }
}

/** The processes whose CPU share is read, by the names the figures give them. */
function processTable(home, officePid) {
  const table = [];
  for (const pid of processesOf(home.world)) {
    const name = comm(pid);
    if (pid === officePid) table.push(["home web process", pid]);
    else if (name.startsWith("WebKitWebProces")) table.push([`other web process ${pid}`, pid]);
    else if (name === "kestro") table.push(["application", pid]);
  }
  for (const pid of displayServers()) table.push(["display server", pid]);
  return table;
}

/** The share of a core each process of `table` took over `seconds`. */
async function cpuShares(table, seconds) {
  const before = table.map(([, pid]) => cpuSeconds(pid));
  const started = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - started) / 1000;
  return table.map(([name, pid], i) => [name, (100 * (cpuSeconds(pid) - before[i])) / wall]);
}

const frameReady = (home) =>
  eventually(
    () =>
      home.app.run(`const f = document.getElementById("office-frame"); const d = f && f.contentDocument;
        return !!d && d.readyState === "complete" && !!d.getElementById("game-container")?.dataset.renderer
          && d.getElementById("loading-overlay").classList.contains("gone");`),
    120000,
    20,
  );

/** Shows the office route and answers the window's longest task until the scene is up and a second has passed. */
async function visit(home) {
  await home.app.run(PROBE_START);
  await home.goto("/office");
  await frameReady(home);
  await sleep(1000);
  return home.app.run(PROBE_STOP);
}

/** The memory of every web process of the application, by PID. */
function webMemory(home) {
  const out = new Map();
  for (const pid of processesOf(home.world)) if (comm(pid).startsWith("WebKitWebProces")) out.set(pid, pss(pid));
  return out;
}

/** The home window's web process's memory once it has been left alone for a while. */
async function settledMemory(pid) {
  await sleep(5000);
  return pss(pid);
}

async function measure(build, name, pages) {
  const home = await startHome(build, { env: () => (pages ? { KESTRO_TEST_PAGES: pages } : {}) });
  try {
    await sleep(3000);
    const before = webMemory(home);
    const first = await visit(home);
    // The home window's web process is the one the visit grew.
    const after = webMemory(home);
    let officePid = 0;
    let grown = -Infinity;
    for (const [pid, kb] of after) {
      const growth = kb - (before.get(pid) ?? 0);
      if (growth > grown) [officePid, grown] = [pid, growth];
    }
    const firstMemory = await settledMemory(officePid);
    const table = processTable(home, officePid);
    await sleep(2000);
    const officeShares = await cpuShares(table, stillSeconds);
    await home.goto("/ai-chat");
    await sleep(2000);
    const chatShares = await cpuShares(table, stillSeconds);

    const later = [];
    for (let i = 1; i < visits; i++) {
      await home.goto("/ai-chat");
      await sleep(300);
      later.push(await visit(home));
    }
    const visitsMemory = await settledMemory(officePid);
    await home.goto("/ai-chat");
    const leftMemory = await settledMemory(officePid);
    await visit(home);
    const reloadStart = await settledMemory(officePid);
    for (let i = 0; i < reloads; i++) {
      await home.app.run('document.getElementById("office-frame").contentWindow.location.reload(); return null;');
      await sleep(500);
      await frameReady(home);
    }
    const reloadsMemory = await settledMemory(officePid);

    console.log(`${name}: renderer ${await home.app.run('return document.getElementById("office-frame").contentDocument.getElementById("game-container").dataset.renderer;')}`);
    console.log(`  CPU, share of a core over ${stillSeconds} s    office shown, still    chat route shown`);
    for (let i = 0; i < table.length; i++)
      console.log(`    ${table[i][0].padEnd(28)} ${`${officeShares[i][1].toFixed(1)} %`.padStart(20)} ${`${chatShares[i][1].toFixed(1)} %`.padStart(19)}`);
    console.log(`  longest task while the office opens: first visit ${first.longest.toFixed(0)} ms, later visits ${median(later.map((x) => x.longest)).toFixed(0)} ms median, ${Math.max(...later.map((x) => x.longest)).toFixed(0)} ms worst (aim <= 250 ms)`);
    console.log(`  home web process memory (PSS): before the first visit ${mb(before.get(officePid) ?? 0)}, after it ${mb(firstMemory)}`);
    console.log(`    after ${visits} visits      ${mb(visitsMemory).padStart(8)}  ${(visitsMemory / firstMemory).toFixed(2)}x the first visit's (aim <= 1.1x)`);
    console.log(`    then on the chat route ${mb(leftMemory).padStart(8)}  ${(leftMemory / firstMemory).toFixed(2)}x`);
    console.log(`    after ${reloads} frame reloads ${mb(reloadsMemory).padStart(8)}  ${(reloadsMemory / firstMemory).toFixed(2)}x (${(reloadsMemory / reloadStart).toFixed(2)}x the memory before them)`);
  } finally {
    await home.stop();
    home.world.cleanup();
  }
}

async function main() {
  const build = path.resolve(process.argv[2] || "build-bench");
  for (const file of [path.join(build, "src/kestro"), path.join(build, "tests/fakes/kestro_standins")]) {
    if (!fs.existsSync(file)) {
      console.log(`not measured: ${file} is missing`);
      return 1;
    }
  }
  const runs = (process.env.KESTRO_BENCH_OFFICE_PAGES ?? "")
    .split(",")
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const at = part.indexOf("=");
      return at < 0 ? [part, path.resolve(part)] : [part.slice(0, at), path.resolve(part.slice(at + 1))];
    });
  if (runs.length === 0) runs.push(["embedded pages", ""]);
  console.log(`Office route of the home window: ${visits} visits, ${reloads} frame reloads`);
  try {
    for (const [name, pages] of runs) await measure(build, name, pages);
    return 0;
  } catch (e) {
    console.log(`not measured: ${e && e.stack ? e.stack : e}`);
    return 1;
  }
}

process.exit(await main());
