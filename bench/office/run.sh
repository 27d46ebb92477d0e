#!/usr/bin/env bash
# The office server against a minimal Beast server: bench/office/run.sh <build folder>
set -euo pipefail
"$1/bench/office/kestro_office_bench" --benchmark_counters_tabular=true
