// The shell's whole-process figures, each as a ratio against a bare WebKitGTK
// program measured in the same run:
//
//   node bench/shell/shell_bench.mjs <build folder>
//
// Needs a display (run.sh provides one). Knobs: KESTRO_BENCH_CALLS (round
// trips per run, 2000), KESTRO_BENCH_IPC_RUNS (runs of each program, 3),
// KESTRO_BENCH_STARTS (cold starts of each, 5), KESTRO_BENCH_MEMORY_RUNS (3),
// KESTRO_BENCH_FIGURES (a comma list of ipc, start, memory; all by default).
// A figure that could not be measured prints why and makes the exit status
// non-zero; no figure is ever judged.
import fs from "node:fs";
import path from "node:path";

import { coldStart } from "./cold_start.mjs";
import { programs } from "./harness/programs.mjs";
import { ipcRoundTrip } from "./ipc_round_trip.mjs";
import { memory } from "./memory.mjs";

const count = (name, fallback) => {
  const value = Number.parseInt(process.env[name] ?? "", 10);
  return Number.isFinite(value) && value > 0 ? value : fallback;
};

const config = {
  calls: count("KESTRO_BENCH_CALLS", 2000),
  warmup: 200,
  ipcRuns: count("KESTRO_BENCH_IPC_RUNS", 3),
  starts: count("KESTRO_BENCH_STARTS", 5),
  memoryRuns: count("KESTRO_BENCH_MEMORY_RUNS", 3),
  // Start-up work of both programs (ours: the agent service attempt, the
  // office server) is over before round trips are timed.
  settleMs: 1000,
  memorySettleMs: 3000,
  limitMs: 60000,
};

const build = path.resolve(process.argv[2] || "build-bench");
const measured = programs(build);
let status = 0;
for (const program of Object.values(measured)) {
  if (!fs.existsSync(program.binary)) {
    console.log(`not measured: ${program.name} is missing (${program.binary})`);
    process.exit(1);
  }
}

const figures = { ipc: ipcRoundTrip, start: coldStart, memory };
const chosen = (process.env.KESTRO_BENCH_FIGURES || Object.keys(figures).join(",")).split(",");
for (const key of chosen) {
  const figure = figures[key.trim()];
  if (!figure) {
    status = 1;
    console.log(`not measured: no figure "${key}" (known: ${Object.keys(figures).join(", ")})`);
    continue;
  }
  try {
    console.log((await figure(measured, config)).join("\n"));
  } catch (e) {
    status = 1;
    console.log(`not measured (${figure.name}): ${e.message}`);
  }
}
process.exit(status);
