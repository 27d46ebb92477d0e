#!/usr/bin/env bash
# Runs the end-to-end checks against a built application on a private X
# display: tests/e2e/run.sh [build folder]   (default: build)
# Prints the checks' lines and one summary line "N passed, M failed"; the exit
# status is non-zero when a check failed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
binary="$build/src/kestro"

for tool in Xvfb WebKitWebDriver node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "not ok - $tool is not installed (scripts/setup.sh installs it)"
    echo "0 passed, 1 failed"
    exit 1
  fi
done

# Xvfb picks a free display number itself and writes it to the given descriptor.
display_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -f "$display_file"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
if [ ! -s "$display_file" ]; then
  echo "not ok - Xvfb did not start"
  echo "0 passed, 1 failed"
  exit 1
fi
export DISPLAY=":$(tr -d '\n' <"$display_file")"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11

export KESTRO_E2E_ARTIFACTS="${KESTRO_E2E_ARTIFACTS:-$build/e2e-artifacts}"
mkdir -p "$KESTRO_E2E_ARTIFACTS"
node "$here/shell.test.mjs" "$binary"
