#!/usr/bin/env bash
# Runs a command with an X display and a session bus: the current ones when present, else a
# private Xvfb and dbus-run-session. Used by the test command and by headless runs.
set -euo pipefail
xvfb_pid=""
tmp=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$tmp" ] && rm -f "$tmp" || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display itself and writes its number once it accepts clients, so parallel
  # runs never share a display.
  tmp=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$tmp" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$tmp" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.05
  done
  n=$(tr -dc '0-9' <"$tmp")
  [ -n "$n" ] || { echo "Xvfb did not report its display" >&2; exit 1; }
  export DISPLAY=":$n"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- "$@"
else
  "$@"
fi
