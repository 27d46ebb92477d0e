// Starting a measured program, finding the processes it started (WebKit's
// web and network processes, their sandbox helpers) and ending all of them.
import { spawn } from "node:child_process";
import fs from "node:fs";

// Its output goes to `logFile`, shown when a run fails.
export function launch(command, args, env, logFile) {
  const out = fs.openSync(logFile, "a");
  const child = spawn(command, args, { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    // A program that could not be started never exits.
    child.once("error", (e) => resolve({ code: null, signal: null, error: e.message }));
  });
  return { child, exited };
}

// "pid (comm) state ppid ...": comm may hold spaces and parentheses.
function readStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const close = text.lastIndexOf(")");
    return { name: text.slice(text.indexOf("(") + 1, close), ppid: Number(text.slice(close + 2).split(" ")[1]) };
  } catch {
    return null;
  }
}

// Every living descendant of `root`.
export function descendants(root) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    const stat = readStat(entry);
    if (!stat) continue;
    const pid = Number(entry);
    if (!children.has(stat.ppid)) children.set(stat.ppid, []);
    children.get(stat.ppid).push(pid);
  }
  const found = [];
  const queue = [...(children.get(root) || [])];
  while (queue.length) {
    const pid = queue.shift();
    found.push(pid);
    queue.push(...(children.get(pid) || []));
  }
  return found;
}

// The program's file name: the kernel's command name stops at 15 characters.
export function programName(pid) {
  try {
    const first = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
    if (first) return first.slice(first.lastIndexOf("/") + 1);
  } catch {
    // gone meanwhile
  }
  return readStat(pid)?.name ?? "?";
}

// Proportional set size in KiB, or null when the process is gone or unreadable.
export function pssKiB(pid) {
  try {
    const match = /^Pss:\s+([0-9]+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// Ends the program and every process it started. SIGKILL on purpose: on a
// polite exit the application sweeps fixed ports of its peers, which would
// reach processes on this machine that are not ours.
export async function endTree({ child, exited }) {
  const tree = descendants(child.pid);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  for (const pid of tree) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  await exited;
}
