#!/usr/bin/env bash
# Starts the application from a build folder: scripts/run.sh [build folder]
#
# Unless KESTRO_LIVE=1, the maker's servers are replaced by local stand-ins
# on 127.0.0.1 (tests/fakes/standins_main.cpp) and the application runs with
# a profile of its own under the build folder, so what the stand-ins install
# (a fake agent service) never reaches the real profile.
set -euo pipefail
build="${1:-build}"
app="$build/src/kestro"

if [ "${KESTRO_LIVE:-0}" = 1 ]; then
  exec "$app"
fi

standins="$build/tests/fakes/kestro_standins"
fake_service="$build/tests/fakes/kestro.exe"
profile="$(cd "$build" && pwd)/standin-profile"
mkdir -p "$profile"/{home,data,config,cache}
chmod 700 "$profile"

addresses="$(mktemp)"
"$standins" "$fake_service" >"$addresses" &
standins_pid=$!
trap 'kill "$standins_pid" 2>/dev/null || true; rm -f "$addresses"' EXIT
# The stand-ins print their banner in one write: the login code, the
# addresses as JSON, then the two assignments, the download base last.
for _ in $(seq 1 200); do
  grep -q '^KESTRO_DOWNLOAD_BASE=' "$addresses" && break
  kill -0 "$standins_pid" 2>/dev/null || { echo "the local stand-ins did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q '^KESTRO_DOWNLOAD_BASE=' "$addresses" || { echo "the local stand-ins did not start" >&2; exit 1; }
KESTRO_CLOUD_BASE="$(sed -n 's/^KESTRO_CLOUD_BASE=//p' "$addresses")"
KESTRO_DOWNLOAD_BASE="$(sed -n 's/^KESTRO_DOWNLOAD_BASE=//p' "$addresses")"
export KESTRO_CLOUD_BASE KESTRO_DOWNLOAD_BASE

echo "Local stand-ins in use for the maker's servers (cloud $KESTRO_CLOUD_BASE, downloads $KESTRO_DOWNLOAD_BASE), profile in $profile; KESTRO_LIVE=1 runs against the real ones."
head -n 1 "$addresses"
HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
  XDG_CACHE_HOME="$profile/cache" "$app"
