#!/usr/bin/env bash
# The agent service start-up against curl, bsdtar and the bare steps:
#   bench/zoduz/run.sh <build folder> [rounds]
# Needs curl and bsdtar (Debian packages curl, libarchive-tools).
set -euo pipefail
build="$1"
rounds="${2:-5}"
for tool in curl bsdtar; do
  command -v "$tool" >/dev/null || { echo "bench/zoduz: $tool is missing (apt-get install curl libarchive-tools)" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-zoduz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
for name in download unzip startup; do
  "$build/bench/zoduz/kestro_zoduz_bench_$name" "$work" "$rounds"
done
