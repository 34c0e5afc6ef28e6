#!/usr/bin/env bash
# Runs a command in namespaces of its own when we may (root, and unshare allowed): a private
# loopback (the engine port 8555 is the run's own), a private process table (the program's clean-up
# of left-over engines sees only this run's processes) and a private /tmp (the tests' port lock,
# homes and X sockets). Other runs on the machine then neither collide with this one nor end its
# engines. Elsewhere the command runs as it is, and the tests share the port through their lock.
set -euo pipefail
if [ -z "${NORVU_ISOLATED:-}" ] && [ "$(id -u)" -eq 0 ] &&
   unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  export NORVU_ISOLATED=1
  # The display and the session bus of the outside cannot be reached from a private network and
  # /tmp: scripts/with-display.sh starts private ones.
  unset DISPLAY DBUS_SESSION_BUS_ADDRESS
  # A checkout under /tmp would vanish behind a private /tmp; it keeps the shared one then (the
  # port and the process table are private all the same).
  private_tmp=1
  for dir in "$(pwd -P)" "$(cd "$(dirname "$0")" && pwd -P)"; do
    case "$dir" in /tmp | /tmp/*) private_tmp=0 ;; esac
  done
  exec unshare --net --pid --fork --mount-proc --kill-child -- bash -c '
    set -e
    ip link set lo up
    if [ "$0" = 1 ]; then mount -t tmpfs -o mode=1777 tmpfs /tmp; fi
    exec "$@"' "$private_tmp" "$@"
fi
exec "$@"
