#!/usr/bin/env bash
# The office route of the home window over many visits (memory, the longest
# task while it opens, the CPU share of a still office view), in the real
# application against the stand-ins: bench/office/visits.sh <build folder>
# KESTRO_BENCH_OFFICE_PAGES="before=<folder>,after=<folder>" measures two
# builds of the pages side by side (visits_bench.mjs). It runs in a network
# of its own where one can be made (the stand-ins' ports are fixed) and,
# without a DISPLAY, on a private Xvfb display, on the cores of
# KESTRO_BENCH_CPUS (a taskset list, default 4-7; empty: not pinned).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if [ -z "${KESTRO_NETWORK:-}" ]; then
  exec "$root/tests/private_network.sh" bash "$0" "$@"
fi
cpus="${KESTRO_BENCH_CPUS-4-7}"
if [ -n "$cpus" ] && command -v taskset >/dev/null 2>&1 && taskset -cp "$cpus" $$ >/dev/null 2>&1; then
  echo "on cores $cpus"
fi
build="${1:?usage: bench/office/visits.sh <build folder>}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

for tool in node WebKitWebDriver; do
  command -v "$tool" >/dev/null 2>&1 || { echo "office visits: not measured: $tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
for file in "$build/src/kestro" "$build/tests/fakes/kestro_standins"; do
  [ -x "$file" ] || { echo "office visits: not measured: $file is missing"; exit 1; }
done

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../../scripts/private_display.sh
  source "$root/scripts/private_display.sh"
  start_private_display || { echo "office visits: not measured: $private_display_error"; exit 1; }
fi

node "$here/visits_bench.mjs" "$build"
