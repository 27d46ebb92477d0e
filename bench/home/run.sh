#!/usr/bin/env bash
# The home window's figures (entry weight beside its cold start, a long
# answer streamed against the same answer in one piece), in the real
# application against the fakes: bench/home/run.sh <build folder>
# Without a DISPLAY the application runs on a private Xvfb display. It runs
# on the cores of KESTRO_BENCH_CPUS (a taskset list, default 4-7; empty: not
# pinned), as the shell's benchmark does, in a network namespace of its own
# where one can be made.
set -euo pipefail
# The application and the stand-ins bind fixed ports: in a network of our
# own where one can be made, so a run beside another (a benchmark or the
# checks of another tree) leaves it alone and is left alone.
if [ -z "${KESTRO_NETWORK:-}" ]; then
  exec "$(cd "$(dirname "$0")/../.." && pwd)/tests/private_network.sh" bash "$0" "$@"
fi
cpus="${KESTRO_BENCH_CPUS-4-7}"
if [ -n "$cpus" ] && command -v taskset >/dev/null 2>&1 && taskset -cp "$cpus" $$ >/dev/null 2>&1; then
  echo "on cores $cpus"
fi
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: bench/home/run.sh <build folder>}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

command -v node >/dev/null 2>&1 || { echo "not measured: node is not installed (scripts/setup.sh installs it)"; exit 1; }
for file in "$build/src/kestro" "$build/tests/fakes/kestro_standins"; do
  [ -x "$file" ] || { echo "not measured: $file is missing"; exit 1; }
done

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../../scripts/private_display.sh
  source "$here/../../scripts/private_display.sh"
  start_private_display || { echo "not measured: $private_display_error"; exit 1; }
fi

node "$here/home_bench.mjs" "$build"
