#!/usr/bin/env bash
# Runs every benchmark of a build made with KESTRO_BUILD_BENCH=ON:
#   bench/run.sh [build folder]   (default: build-bench)
# Each folder's run.sh prints its own figures; the ratios are what to compare.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build-bench}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
status=0
for script in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
