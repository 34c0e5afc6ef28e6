#!/usr/bin/env bash
# Starts the bridge in the background, with its output going to bridge.log instead of this
# script's streams (the caller waits until they close), and returns at once. $1: the port.
set -eu
port="${1:-8237}"
cd "$(dirname "$0")"
if [ -s "$HOME/.nvm/nvm.sh" ]; then
  # shellcheck disable=SC1091
  . "$HOME/.nvm/nvm.sh" >/dev/null 2>&1 || true
fi
if ! command -v node >/dev/null 2>&1; then
  echo "Node.js is not installed" >&2
  exit 1
fi
nohup node bridge.mjs "$port" >bridge.log 2>&1 </dev/null &
echo "bridge started on port $port (pid $!)"
