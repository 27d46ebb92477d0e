#!/bin/sh
# Runs a command in a network namespace of its own with only a loopback
# device, so what it binds or kills on the application's fixed ports (18925,
# 19000, 30789) stays between it and its own children: two runs on one
# machine (CI beside a developer's session) never meet. Where no namespace can
# be made (not root, no unshare or ip) the command runs as it is.
#   tests/private_network.sh command [arguments...]
# The command sees KESTRO_NETWORK=private or KESTRO_NETWORK=shared; inside a
# private one, a nested call adds no namespace of its own.
if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [arguments...]" >&2
  exit 2
fi
if [ "${KESTRO_NETWORK:-}" = private ]; then
  exec "$@"
fi
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare -n ip link set lo up >/dev/null 2>&1; then
  # unshare replaces itself with the shell, the shell with the command: the
  # process ctest or the caller waits for and signals is the command itself.
  exec unshare -n -- sh -c 'ip link set lo up && KESTRO_NETWORK=private exec "$@"' private-network "$@"
fi
KESTRO_NETWORK=shared exec "$@"
