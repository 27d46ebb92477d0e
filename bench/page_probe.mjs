// What the page benchmarks share: a probe of a page's main thread, as
// script bodies run in the page through WebDriver (start it; stop it and
// answer its figures), the main thread's own time from the scheduler, and
// the median of a few runs.
//
// A probe that hands itself a message over and over: every gap between two
// of its turns is a task the main thread ran instead (script, style, layout,
// paint), or a while it waited for a core that other processes held. Gaps
// under 1 ms are the probe's own turns and the scheduler's. The gaps tell
// the longest task; what the thread spent is better read from the
// scheduler, in a run without the probe, which spins on the thread itself.
import fs from "node:fs";

export const PROBE_START = `
  const probe = { gaps: [], started: performance.now(), last: performance.now(), on: true, channel: new MessageChannel() };
  probe.channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - probe.last > 1) probe.gaps.push(now - probe.last);
    probe.last = now;
    if (probe.on) probe.channel.port2.postMessage(0);
  };
  window.__benchProbe = probe;
  probe.channel.port2.postMessage(0);
  return null;`;
export const PROBE_STOP = `
  const probe = window.__benchProbe; probe.on = false;
  return { busy: probe.gaps.reduce((a, b) => a + b, 0), longest: Math.max(0, ...probe.gaps), tasks: probe.gaps.length, wall: performance.now() - probe.started };`;

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

/**
 * How long the main threads of `pids` have run on a core, and how long they
 * have waited for one while ready to run, in milliseconds (from the
 * scheduler's own counts). A process gone or not ours counts nothing.
 */
export function mainThreadTimes(pids) {
  let cpu = 0;
  let wait = 0;
  for (const pid of pids) {
    try {
      const [run, queued] = fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ").map(Number);
      cpu += run / 1e6;
      wait += queued / 1e6;
    } catch {
      // gone
    }
  }
  return { cpu, wait };
}

/** How long all threads of `pids` but their main threads have run on a core, in milliseconds. */
export function otherThreadsTime(pids) {
  let cpu = 0;
  for (const pid of pids) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      if (task === String(pid)) continue;
      try {
        cpu += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]) / 1e6;
      } catch {
        // gone
      }
    }
  }
  return cpu;
}
