// IPC round trip: a page calls a trivial application command through our
// bridge (bootstrap, script message handler with reply, permission check,
// dispatcher, answer) against the same page loop posting to a bare WebKitGTK
// handler that answers a fixed value.
import os from "node:os";

import { withRun } from "./harness/programs.mjs";
import { median, ms, percentile, ratio } from "./harness/stats.mjs";

async function roundTrips(program, config, command) {
  const settings = { mode: "ipc", command, calls: config.calls, warmup: config.warmup, settleMs: config.settleMs };
  return withRun(program, { settings }, async ({ listener, ended }) => {
    const report = await listener.waitFor((r) => r.what === "ipc", { failure: ended, limitMs: config.limitMs });
    return report.data;
  });
}

// The runs alternate so that a change in the machine's load meets both
// programs; their samples are pooled.
export async function ipcRoundTrip(programs, config) {
  // Ours twice: an application command, which the dispatcher hands to the
  // async run time and whose answer comes back to the main loop, and a
  // facility command answered on the main thread; their gap is what the two
  // thread hand-overs cost.
  const ours = [];
  const oursMain = [];
  const bare = [];
  for (let i = 0; i < config.ipcRuns; i++) {
    ours.push(await roundTrips(programs.ours, config, "get_current_dir"));
    bare.push(await roundTrips(programs.bare, config));
    oursMain.push(await roundTrips(programs.ours, config, "plugin:app|version"));
  }
  const figures = (runs) => {
    const samples = runs.flatMap((r) => r.samples);
    const mean = runs.reduce((sum, r) => sum + r.meanMs, 0) / runs.length;
    return { median: median(samples), p90: percentile(samples, 90), mean };
  };
  const o = figures(ours);
  const m = figures(oursMain);
  const b = figures(bare);
  const line = (name, f) => `  ${name.padEnd(24)} median ${ms(f.median)}   p90 ${ms(f.p90)}   mean ${ms(f.mean)}`;
  return [
    `IPC round trip (get_current_dir; ${config.ipcRuns} runs of ${config.calls} calls after ${config.warmup} warm-up,`,
    `  each call timed alone in the page; mean: as many calls again, back to back)`,
    line(programs.ours.name, o),
    line(`${programs.ours.name}, main thread`, m),
    line(programs.bare.name, b),
    `  ratio ours/bare  median ${ratio(o.median, b.median)}   p90 ${ratio(o.p90, b.p90)}   mean ${ratio(o.mean, b.mean)}`,
    `  ratio ours, main thread/bare  median ${ratio(m.median, b.median)}   mean ${ratio(m.mean, b.mean)}`,
    `  load average at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`,
  ];
}
