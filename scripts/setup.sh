#!/usr/bin/env bash
# Installs everything the build, the tests and the application need on Debian 12;
# with --bench also the reference programs of the benchmarks.
# Safe to run again: packages already present are skipped and npm ci only runs when the
# lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache lld python3 git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libsecret-1-dev
  libspdlog-dev libfmt-dev libbrotli-dev brotli zlib1g-dev libbz2-dev libzstd-dev libdeflate-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev curl libarchive-tools
  xvfb xauth x11-utils x11-apps webkit2gtk-driver weston
  gnome-keyring dbus-user-session libsecret-tools dbus dbus-daemon dbus-bin libglib2.0-bin
  minisign glib-networking gsettings-desktop-schemas
  libwebp-dev fonts-unifont python3-fonttools python3-brotli
  fonts-noto-color-emoji
)

# Only the benchmarks' references: `make bench` asks for them, `make test` does not.
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx wrk)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.kestro-lock-stamp
  if ! cmp -s web/package-lock.json "$stamp" 2>/dev/null; then
    (cd web && npm ci --no-audit --no-fund)
    cp web/package-lock.json "$stamp"
  fi
fi
echo "setup: ready"
