// IPC round trip: a page calls a trivial application command through our
// bridge (bootstrap, script message handler with reply, permission check,
// dispatcher, answer) against the same page loop posting to a bare WebKitGTK
// handler that answers a fixed value.
import { withRun } from "./harness/programs.mjs";
import { median, ms, percentile, ratio } from "./harness/stats.mjs";

async function roundTrips(program, config) {
  const settings = { mode: "ipc", calls: config.calls, warmup: config.warmup, settleMs: config.settleMs };
  return withRun(program, { settings }, async ({ listener, ended }) => {
    const report = await listener.waitFor((r) => r.what === "ipc", { failure: ended, limitMs: config.limitMs });
    return report.data;
  });
}

// The runs alternate so that a change in the machine's load meets both
// programs; their samples are pooled.
export async function ipcRoundTrip(programs, config) {
  const ours = [];
  const bare = [];
  for (let i = 0; i < config.ipcRuns; i++) {
    ours.push(await roundTrips(programs.ours, config));
    bare.push(await roundTrips(programs.bare, config));
  }
  const figures = (runs) => {
    const samples = runs.flatMap((r) => r.samples);
    const mean = runs.reduce((sum, r) => sum + r.meanMs, 0) / runs.length;
    return { median: median(samples), p90: percentile(samples, 90), mean };
  };
  const o = figures(ours);
  const b = figures(bare);
  return [
    `IPC round trip (get_current_dir; ${config.ipcRuns} runs of ${config.calls} calls after ${config.warmup} warm-up,`,
    `  each call timed alone in the page; mean: as many calls again, back to back)`,
    `  ${programs.ours.name.padEnd(16)} median ${ms(o.median)}   p90 ${ms(o.p90)}   mean ${ms(o.mean)}`,
    `  ${programs.bare.name.padEnd(16)} median ${ms(b.median)}   p90 ${ms(b.p90)}   mean ${ms(b.mean)}`,
    `  ratio ours/bare  median ${ratio(o.median, b.median)}   p90 ${ratio(o.p90, b.p90)}   mean ${ratio(o.mean, b.mean)}`,
  ];
}
