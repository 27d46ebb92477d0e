#!/usr/bin/env bash
# `make test`: set-up, the sanitizer build and every test runner in turn, each
# timed. A failed build skips only the runners that need it; every runner
# runs even when another failed. Ends with one line per stage and runner
# and the whole run's wall and CPU time; the exit status is non-zero when
# anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
make_cmd="${MAKE:-make}"
summary=()
failed=0
started=$SECONDS

# stage NAME TARGET: runs `make TARGET`, records its result and time.
stage() {
  local name="$1" target="$2" begin=$SECONDS status
  echo "==== $name"
  "$make_cmd" --no-print-directory "$target"
  status=$?
  local took=$((SECONDS - begin))
  local line
  line="$(printf '%-22s %-4s %4dm%02ds' "$name" "$([ $status -eq 0 ] && echo ok || echo FAIL)" $((took / 60)) $((took % 60)))"
  summary+=("$line")
  echo "==== $line"
  [ $status -eq 0 ] || failed=1
  return $status
}

skip() {
  summary+=("$(printf '%-22s %s' "$1" "skipped ($2 failed)")")
  failed=1
}

if stage "set-up" setup; then
  if stage "build (sanitizers)" build-asan-tree; then
    stage "C++ suites (sanitizers)" check-asan
    stage "page unit tests" check-pages
    stage "end-to-end" check-e2e
  else
    skip "C++ suites (sanitizers)" "the sanitizer build"
    stage "page unit tests" check-pages
    skip "end-to-end" "the sanitizer build"
  fi
fi

total=$((SECONDS - started))
echo "==== summary"
for line in "${summary[@]}"; do echo "$line"; done
# CPU time of everything this script started (user and system, in that order).
# (`times` runs here, not in a subshell, which would start from zero.)
times_file="$(mktemp)"
times >"$times_file"
read -r _ _ child_user child_sys < <(tr '\n' ' ' <"$times_file")
rm -f "$times_file"
printf '%-22s %4dm%02ds wall, CPU %s user + %s system\n' "make test" $((total / 60)) $((total % 60)) "$child_user" "$child_sys"
[ $failed -eq 0 ] && echo "make test: all passed" || echo "make test: FAILED"
exit $failed
