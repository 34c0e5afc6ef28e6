#!/usr/bin/env bash
# Runs a command with an X display and a session bus: the current ones when present, else a
# private Xvfb and dbus-run-session. Used by the test command and by headless runs.
set -euo pipefail
xvfb_pid=""
tmp=""
runtime=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$tmp" ] && rm -f "$tmp" || true
  [ -n "$runtime" ] && rm -rf "$runtime" || true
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
  # No assistive technology listens on a private bus: GTK's accessibility bridge stays off.
  export NO_AT_BRIDGE=1
  # What still asks for the accessibility bus gets one that this bus starts, whose socket lies in
  # $XDG_RUNTIME_DIR/at-spi, else in ~/.cache/at-spi named after the display: runs side by side
  # on displays of the same number (each in its own /tmp) would share it there, and a page would
  # wait two minutes for a registry that never comes. The bus and what it starts get a folder of
  # their own; the command keeps its own environment.
  runtime=$(mktemp -d)
  if [ -n "${XDG_RUNTIME_DIR+set}" ]; then
    keep=(env "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR")
  else
    keep=(env -u XDG_RUNTIME_DIR)
  fi
  XDG_RUNTIME_DIR=$runtime dbus-run-session -- "${keep[@]}" "$@"
else
  "$@"
fi
