#!/usr/bin/env bash
# The office page's main thread while hostile replies arrive, against a plain
# reply of the same size, in the real application against the stand-in agent
# service: bench/office/page.sh <build folder>
# With "visits" after the folder: the office route of the home window over
# many visits instead (visits_bench.mjs: memory, the longest task while it
# opens, the CPU share of a still office view; KESTRO_BENCH_OFFICE_PAGES
# measures two builds of the pages side by side).
# It runs in a network of its own where one can be made (the office server's
# ports are fixed) and, without a DISPLAY, on a private Xvfb display, on the
# cores of KESTRO_BENCH_CPUS (a taskset list, default 4-7; empty: not pinned).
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
build="${1:?usage: bench/office/page.sh <build folder> [visits]}"
script="office_page_bench.mjs"
needs="$build/tests/fakes/kestro.exe"
if [ "${2:-}" = "visits" ]; then script="visits_bench.mjs" needs="$build/tests/fakes/kestro_standins"; fi
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

for tool in node WebKitWebDriver; do
  command -v "$tool" >/dev/null 2>&1 || { echo "office page: not measured: $tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
for file in "$build/src/kestro" "$needs"; do
  [ -x "$file" ] || { echo "office page: not measured: $file is missing"; exit 1; }
done

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../../scripts/private_display.sh
  source "$root/scripts/private_display.sh"
  start_private_display || { echo "office page: not measured: $private_display_error"; exit 1; }
fi

node "$here/$script" "$build"
