#!/usr/bin/env bash
# Starts the application from a build folder.
set -euo pipefail
build="${1:-build}"
exec "$build/src/kestro"
