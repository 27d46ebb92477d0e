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
 * The scheduler's own counts for one thread, in milliseconds: how long it
 * has run on a core, and how long it has waited for one while ready to run.
 * A thread gone or not ours counts nothing.
 */
function schedulerTimes(pid, task) {
  try {
    const [run, queued] = fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ").map(Number);
    return { cpu: run / 1e6, wait: queued / 1e6 };
  } catch {
    return { cpu: 0, wait: 0 };
  }
}

/** The scheduler's counts for the main threads of `pids`, added up. */
export function mainThreadTimes(pids) {
  let cpu = 0;
  let wait = 0;
  for (const pid of pids) {
    const times = schedulerTimes(pid, pid);
    cpu += times.cpu;
    wait += times.wait;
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
    for (const task of tasks) if (task !== String(pid)) cpu += schedulerTimes(pid, task).cpu;
  }
  return cpu;
}

/** The display server of the private display the benchmark's run script started beside it, if it did. */
export function displayServers() {
  return fs
    .readdirSync("/proc")
    .filter((pid) => /^\d+$/.test(pid))
    .filter((pid) => {
      try {
        const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
        return /^Name:\s+Xvfb$/m.test(status) && new RegExp(`^PPid:\\s+${process.ppid}$`, "m").test(status);
      } catch {
        return false;
      }
    })
    .map(Number);
}
