// The two programs every figure compares, and one run of either: a listener
// for its pages' reports, a private world, the program started in it, and
// all of it ended and removed afterwards.
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { pathToFileURL } from "node:url";

import { startListener } from "./listener.mjs";
import { endTree, launch } from "./processes.mjs";
import { makeWorld } from "./world.mjs";

export function programs(build) {
  return {
    ours: {
      name: "kestro",
      binary: path.join(build, "src", "kestro"),
      // Our pages replace the embedded ones; the agent service's download
      // fails at once on a port where nothing listens.
      start: (world) => ({
        args: [],
        env: { KESTRO_TEST_PAGES: world.pages, KESTRO_DOWNLOAD_BASE: "http://127.0.0.1:9" },
      }),
    },
    bare: {
      name: "bare WebKitGTK",
      binary: path.join(build, "bench", "shell", "kestro_shell_bench_bare_webkit"),
      start: (world, windows) => ({
        args: Array.from({ length: windows }, () => pathToFileURL(path.join(world.pages, "bare.html")).href),
        env: {},
      }),
    },
  };
}

function logTail(file) {
  if (!fs.existsSync(file)) return "";
  const lines = fs.readFileSync(file, "utf8").trimEnd().split("\n").slice(-15);
  return lines.length && lines[0] ? `\n    last output:\n      ${lines.join("\n      ")}` : "";
}

// Runs `program` with the pages' `settings` and hands `measure` what it needs:
// the listener, the moment of the start, the process and a promise that
// settles with a reason should the program end on its own. `windows` counts
// the bare program's windows; ours opens the windows its pages ask for.
export async function withRun(program, { settings, windows = 1 }, measure) {
  const listener = await startListener();
  const world = makeWorld({ ...settings, port: listener.port });
  const { args, env } = program.start(world, windows);
  const started = performance.now();
  const run = launch(program.binary, args, { ...world.env, ...env }, world.log);
  const ended = run.exited.then(
    ({ code, signal, error }) => `${program.name} ended early (${error ?? signal ?? `exit code ${code}`})`,
  );
  try {
    return await measure({ listener, started, run, ended });
  } catch (e) {
    throw new Error(`${program.name}: ${e.message}${logTail(world.log)}`);
  } finally {
    await endTree(run);
    await listener.close();
    world.cleanup();
  }
}
