#!/usr/bin/env bash
# Runs a command in namespaces of its own when we may (root, and unshare allowed): a private
# loopback (the engine port 8555 is the command's own), a private process table (the program's
# clean-up of left-over engines sees only this command's processes) and a private /tmp (the tests'
# port lock, homes and X sockets). Every call makes new ones, also inside another isolated run:
# ctest starts each integration and end-to-end test through here, so tests that run side by side
# share neither the port, nor /tmp, nor the process table, nor (scripts/with-display.sh) a display
# or a session bus. Elsewhere the command runs as it is, and the tests share the port through their
# lock.
#
# `isolated.sh --check` exits 0 when commands get all three namespaces here, so that tests may
# run in parallel.
set -euo pipefail

can_unshare() {
  [ "$(id -u)" -eq 0 ] && unshare --net --pid --fork --mount-proc true 2>/dev/null
}

# A checkout under /tmp would vanish behind a private /tmp; it keeps the shared one then (the port
# and the process table are private all the same).
private_tmp=1
for dir in "$(pwd -P)" "$(cd "$(dirname "$0")" && pwd -P)"; do
  case "$dir" in /tmp | /tmp/*) private_tmp=0 ;; esac
done

if [ "${1:-}" = --check ]; then
  can_unshare && [ "$private_tmp" = 1 ]
  exit
fi

if can_unshare; then
  export NORVU_ISOLATED=1
  # The display and the session bus of the outside cannot be reached from a private network and
  # /tmp: scripts/with-display.sh starts private ones.
  unset DISPLAY DBUS_SESSION_BUS_ADDRESS
  exec unshare --net --pid --fork --mount-proc --kill-child -- bash -c '
    set -e
    ip link set lo up
    if [ "$0" = 1 ]; then mount -t tmpfs -o mode=1777 tmpfs /tmp; fi
    exec "$@"' "$private_tmp" "$@"
fi
exec "$@"
