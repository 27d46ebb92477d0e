// Memory: total PSS of the program and every process it started, once its
// windows are open and have settled. Ours with three windows (the hidden main
// window, the home window opened from it, the login window opened again from
// the home page) against the bare program with one window.
import { setTimeout as sleep } from "node:timers/promises";

import { withRun } from "./harness/programs.mjs";
import { descendants, programName, pssKiB } from "./harness/processes.mjs";
import { median, mib, ratio } from "./harness/stats.mjs";

function treePss(root) {
  const byName = new Map();
  let total = 0;
  for (const pid of [root, ...descendants(root)]) {
    const kib = pssKiB(pid);
    if (kib === null) continue;
    const name = programName(pid);
    total += kib;
    const entry = byName.get(name) || { kib: 0, count: 0 };
    entry.kib += kib;
    entry.count += 1;
    byName.set(name, entry);
  }
  return { total, byName };
}

// The home page reports once the third window is asked for; the login page's
// second load says that window is there.
async function threeWindowsOpen(listener, ended, limitMs) {
  const open = await listener.waitFor((r) => r.what === "windows-open", { failure: ended, limitMs });
  const loginLoad = (r) => r.what === "loaded" && r.data.page === "loginstart";
  const first = await listener.waitFor(loginLoad, { failure: ended, limitMs });
  await listener.waitFor(loginLoad, { from: listener.reports.indexOf(first) + 1, failure: ended, limitMs });
  return open.data.labels;
}

async function oneWindowLoaded(listener, ended, limitMs) {
  await listener.waitFor((r) => r.what === "loaded", { failure: ended, limitMs });
  return ["one window"];
}

// `windowsOpen` waits until the program's windows are there and names them.
function measureTree(program, config, windowsOpen) {
  const settings = { mode: "memory", settleMs: 0 };
  return withRun(program, { settings, windows: 1 }, async ({ listener, run, ended }) => {
    const labels = await windowsOpen(listener, ended, config.limitMs);
    await sleep(config.memorySettleMs);
    return { ...treePss(run.child.pid), labels };
  });
}

function breakdown(sample) {
  return [...sample.byName.entries()]
    .sort((a, b) => b[1].kib - a[1].kib)
    .map(([name, { kib, count }]) => `${name}${count > 1 ? ` x${count}` : ""} ${mib(kib)}`)
    .join(", ");
}

const medianSample = (samples) => {
  const m = median(samples.map((s) => s.total));
  return samples.find((s) => s.total === m);
};

export async function memory(programs, config) {
  const ours = [];
  const bare = [];
  for (let i = 0; i < config.memoryRuns; i++) {
    ours.push(await measureTree(programs.ours, config, threeWindowsOpen));
    bare.push(await measureTree(programs.bare, config, oneWindowLoaded));
  }
  const o = medianSample(ours);
  const b = medianSample(bare);
  const names = (sample) => (Array.isArray(sample.labels) ? sample.labels.join(", ") : String(sample.labels));
  return [
    `Memory: total PSS of the process tree (median of ${config.memoryRuns} runs, ${config.memorySettleMs} ms after the windows loaded)`,
    `  ${programs.ours.name.padEnd(16)} ${mib(o.total)}   windows ${names(o)}: ${breakdown(o)}`,
    `  ${programs.bare.name.padEnd(16)} ${mib(b.total)}   ${names(b)}: ${breakdown(b)}`,
    `  ratio ours/bare  ${ratio(o.total, b.total)}`,
  ];
}
