#!/usr/bin/env bash
# The shell's whole-process figures (IPC round trip, cold start, memory)
# against a bare WebKitGTK program: bench/shell/run.sh <build folder>
# Without a DISPLAY the programs run on a private Xvfb display.
# Everything this script starts (the display, node, ours and the bare program)
# runs on the cores of KESTRO_BENCH_CPUS (a taskset list, default 4-7; empty:
# not pinned), so that both programs share the same cores.
set -euo pipefail
cpus="${KESTRO_BENCH_CPUS-4-7}"
if [ -n "$cpus" ] && command -v taskset >/dev/null 2>&1 && taskset -cp "$cpus" $$ >/dev/null 2>&1; then
  echo "on cores $cpus"
fi
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: bench/shell/run.sh <build folder>}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

command -v node >/dev/null 2>&1 || { echo "not measured: node is not installed (scripts/setup.sh installs it)"; exit 1; }

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../../scripts/private_display.sh
  source "$here/../../scripts/private_display.sh"
  start_private_display || { echo "not measured: $private_display_error"; exit 1; }
fi

node "$here/shell_bench.mjs" "$build"
