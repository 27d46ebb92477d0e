#!/usr/bin/env bash
# Runs the end-to-end checks against a built application on a private X
# display: tests/e2e/run.sh [build folder]   (default: build)
# Prints the checks' lines and one summary line "N passed, M failed" per runner
# (the shell checks, then the page checks); the exit
# status is non-zero when a check failed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# The application binds and frees its fixed ports: in a network of our own
# where one can be made, so a run beside another leaves it alone.
if [ -z "${KESTRO_NETWORK:-}" ]; then
  exec "$root/tests/private_network.sh" bash "$0" "$@"
fi
# shellcheck source=../../scripts/private_display.sh
source "$root/scripts/private_display.sh"
# One runner on a display of its own, started in the runner's own network
# namespace (so that every connection of its application, the one to its X
# server too, stays inside it), with the screen it asks for ("" for the
# default): tests/e2e/run.sh --one RUNNER ARGUMENT SCREEN
if [ "${1:-}" = --one ]; then
  IFS=: read -r size panel _ <<<"$4"
  if ! start_private_display "$size" "$panel"; then
    printf 'not ok - %s\n0 passed, 1 failed\n' "$private_display_error"
    exit 1
  fi
  [ -z "$4" ] || export KESTRO_E2E_SCREEN="$4"
  # Not exec: this shell ends the display when the runner has ended.
  node "$here/$2" "$3"
  exit
fi
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
binary="$build/src/kestro"
# Each runner runs under it: it ends whatever the runner started and left
# running, however it was started (tests/e2e/reaper.cpp).
reaper="$build/tests/kestro_e2e_reaper"
if [ ! -x "$reaper" ]; then
  echo "not ok - the runners' reaper is missing: $reaper"
  echo "0 passed, 1 failed"
  exit 1
fi

for tool in Xvfb WebKitWebDriver node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "not ok - $tool is not installed (scripts/setup.sh installs it)"
    echo "0 passed, 1 failed"
    exit 1
  fi
done

if ! start_private_display; then
  echo "not ok - $private_display_error"
  echo "0 passed, 1 failed"
  exit 1
fi

export KESTRO_E2E_ARTIFACTS="${KESTRO_E2E_ARTIFACTS:-$build/e2e-artifacts}"
# The test displays have no GPU: WebKit's GPU painting would run on Mesa's
# software GL, whose rasterizer crashes painting threads of a web process on a
# loaded machine (a segfault in swrast_dri.so, which ends the page's WebDriver
# session). Pages are painted on the CPU, as on a machine without GL.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
mkdir -p "$KESTRO_E2E_ARTIFACTS"
status=0

# A sanitized build writes each report of the application and its children
# to a file: every one fails the run. Leaks are the C++ suites' business (GTK
# and WebKit keep theirs until exit).
reports=""
if grep -q '^KESTRO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  reports="$KESTRO_E2E_ARTIFACTS/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan"
fi
# Each runner takes the application or the build folder. A third field gives
# the runner a display of its own with that screen ("WIDTHxHEIGHT", or
# "WIDTHxHEIGHT:PANEL" with a panel of PANEL pixels along its top), told to
# it as KESTRO_E2E_SCREEN; what follows a further colon is the runner's own.
# wayland.test.mjs leaves the X display aside for a Wayland compositor of its own.
runners=(shell.test.mjs:binary pages.test.mjs:build office.test.mjs:binary home_chat.test.mjs:build
  home_models.test.mjs:build home_frame.test.mjs:build home_update.test.mjs:build self_update.test.mjs:build
  home_remote.test.mjs:build home_tasks.test.mjs:build startup.test.mjs:build
  home_logout.test.mjs:build taken_ports.test.mjs:build networks.test.mjs:build wayland.test.mjs:build screens.test.mjs:build:1366x768 screens.test.mjs:build:1024x600:32
  screens.test.mjs:build:2560x1600:64:2)
# Every runner has a world of its own. Where a network namespace can be
# made, several go at once (KESTRO_E2E_JOBS; by default one for every two
# cores, as a runner keeps about two busy, and for every 4 GiB of free
# memory, about what a sanitized application, its web process and the
# stand-ins hold), each in a network of its own, so that its application's
# fixed ports are its own, and on a display of its own, so that no other
# runner's windows stand on its screen or take its focus. Without a
# namespace they go one after another. A runner's lines come out whole
# when it ends, with its time.
if [ -z "${KESTRO_E2E_JOBS:-}" ]; then
  jobs=$(($(nproc) / 2))
  free_kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)"
  if [ -n "$free_kib" ] && ((free_kib / (4 * 1024 * 1024) < jobs)); then jobs=$((free_kib / (4 * 1024 * 1024))); fi
else
  jobs="$KESTRO_E2E_JOBS"
fi
((jobs >= 1)) || jobs=1
[ "$KESTRO_NETWORK" = private ] || jobs=1
logs="$KESTRO_E2E_ARTIFACTS/runners"
rm -rf "$logs"
mkdir -p "$logs"
run_one() {
  local file="$1" arg="$2" log="$3" screen="$4" begin=$SECONDS result=0
  if ((jobs > 1)); then
    "$reaper" env -u KESTRO_NETWORK "$root/tests/private_network.sh" bash "$here/run.sh" --one "$file" "$arg" "$screen" \
      >"$logs/$log.log" 2>&1 || result=$?
  else
    # Each runner runs in a subshell of its own: a display started here ends with it.
    if [ -n "$screen" ]; then
      local size panel
      IFS=: read -r size panel _ <<<"$screen"
      if ! start_private_display "$size" "$panel"; then
        printf 'not ok - %s\n0 passed, 1 failed\n' "$private_display_error" >"$logs/$log.log"
        return 1
      fi
      export KESTRO_E2E_SCREEN="$screen"
    fi
    "$reaper" node "$here/$file" "$arg" >"$logs/$log.log" 2>&1 || result=$?
  fi
  echo "== $log: $((SECONDS - begin))s" >>"$logs/$log.log"
  return $result
}
declare -A running=()
reap_one() {
  local finished=""
  wait -n -p finished || status=1
  cat "$logs/${running[$finished]}.log"
  unset "running[$finished]"
}
# KESTRO_E2E_ONLY="a.test.mjs b.test.mjs" runs just those runners.
for runner in "${runners[@]}"; do
  if [ -n "${KESTRO_E2E_ONLY:-}" ] && [[ " $KESTRO_E2E_ONLY " != *" ${runner%%:*} "* ]]; then continue; fi
  while ((${#running[@]} >= jobs)); do reap_one; done
  IFS=: read -r file kind screen <<<"$runner"
  if [ "$kind" = binary ]; then arg="$binary"; else arg="$build"; fi
  log="$file${screen:+@${screen//:/+}}"
  run_one "$file" "$arg" "$log" "$screen" &
  running[$!]="$log"
done
while ((${#running[@]})); do reap_one; done

if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo "not ok - the sanitizers reported faults (in $reports):"
  cat "$reports"/*
  echo "0 passed, 1 failed"
  status=1
fi
exit $status
