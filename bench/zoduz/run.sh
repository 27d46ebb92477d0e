#!/usr/bin/env bash
# The agent service start-up against curl, bsdtar and the bare steps:
#   bench/zoduz/run.sh <build folder> [rounds]
# Needs curl and bsdtar (Debian packages curl, libarchive-tools).
# Each program runs on the cores of KESTRO_BENCH_CPUS (a taskset list, default
# 4-7; empty: not pinned), and the tools it starts inherit them, so that ours
# and the reference share the same cores.
set -euo pipefail
build="$1"
rounds="${2:-5}"
cpus="${KESTRO_BENCH_CPUS-4-7}"
pin=()
if [ -n "$cpus" ] && command -v taskset >/dev/null 2>&1 && taskset -c "$cpus" true 2>/dev/null; then
  pin=(taskset -c "$cpus")
  echo "on cores $cpus"
fi
for tool in curl bsdtar; do
  command -v "$tool" >/dev/null || { echo "bench/zoduz: $tool is missing (apt-get install curl libarchive-tools)" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-zoduz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
for name in download unzip startup; do
  "${pin[@]}" "$build/bench/zoduz/kestro_zoduz_bench_$name" "$work" "$rounds"
done
