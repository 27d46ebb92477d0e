// Cold start: from spawning the program to its first page's load event,
// which the page reports to the harness at once. Ours opens its hidden main
// window and the login window; the reference opens two plain windows. The
// runs alternate, after one discarded start of each that fills the system's
// file cache.
import { withRun } from "./harness/programs.mjs";
import { median, ms, ratio } from "./harness/stats.mjs";

function firstLoad(program, config) {
  const run = { settings: { mode: "start", settleMs: 0 }, windows: 2 };
  return withRun(program, run, async ({ listener, started, ended }) => {
    const loaded = await listener.waitFor((r) => r.what === "loaded", { failure: ended, limitMs: config.limitMs });
    return loaded.at - started;
  });
}

export async function coldStart(programs, config) {
  await firstLoad(programs.ours, config);
  await firstLoad(programs.bare, config);
  const ours = [];
  const bare = [];
  for (let i = 0; i < config.starts; i++) {
    ours.push(await firstLoad(programs.ours, config));
    bare.push(await firstLoad(programs.bare, config));
  }
  const list = (samples) => samples.map((s) => s.toFixed(0)).join(" ");
  return [
    `Cold start to the first page's load (${config.starts} starts each, two windows)`,
    `  ${programs.ours.name.padEnd(16)} median ${ms(median(ours), 1)}   (runs: ${list(ours)} ms)`,
    `  ${programs.bare.name.padEnd(16)} median ${ms(median(bare), 1)}   (runs: ${list(bare)} ms)`,
    `  ratio ours/bare  median ${ratio(median(ours), median(bare))}`,
  ];
}
