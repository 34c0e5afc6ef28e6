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

# A checkout (or a working folder) under /tmp would vanish behind the private /tmp: each such folder
# is bound back in at its own path, so tests run isolated, and in parallel, wherever the checkout is.
# Only a checkout that is /tmp itself keeps the shared /tmp (the port and the process table are
# private all the same).
private_tmp=1
keep=()
checkout=$(cd "$(dirname "$0")/.." && pwd -P)
for dir in "$checkout" "$(pwd -P)"; do
  case "$dir" in
    /tmp) private_tmp=0 ;;
    "$checkout"/*) ;;
    /tmp/*) [ "${keep[0]:-}" = "$dir" ] || keep+=("$dir") ;;
  esac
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
  # The folders to keep are opened before the private /tmp hides them, then bound from those
  # descriptors.
  exec unshare --net --pid --fork --mount-proc --kill-child -- bash -c '
    set -e
    ip link set lo up
    count=$1
    keep=("${@:2:count}")
    shift $((count + 1))
    if [ "$0" = 1 ]; then
      fds=()
      for dir in "${keep[@]}"; do
        exec {fd}<"$dir"
        fds+=("$fd")
      done
      mount -t tmpfs -o mode=1777 tmpfs /tmp
      for i in "${!keep[@]}"; do
        mkdir -p "${keep[$i]}"
        mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
        exec {fds[$i]}<&-
      done
    fi
    exec "$@"' "$private_tmp" "${#keep[@]}" "${keep[@]}" "$@"
fi
exec "$@"
