#!/usr/bin/env bash
# Installs what is missing, builds (warnings are errors), and runs every test (unit, integration,
# end-to-end) headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
NORVU_WERROR=ON bash scripts/build.sh
jobs=$(nproc)
cd build
# Every integration and end-to-end test starts in namespaces and on a display of its own
# (scripts/isolated.sh and scripts/with-display.sh as its launcher), so all of them run in
# parallel. Where the machine gives no such namespaces they share the engine port and run one by
# one after the unit tests.
run() { bash ../scripts/isolated.sh bash ../scripts/with-display.sh ctest --output-on-failure --timeout 600 "$@"; }
if bash ../scripts/isolated.sh --check; then
  run -j "$jobs" "$@"
else
  status=0
  run -j "$jobs" -L unit "$@" || status=$?
  run -j 1 -LE unit "$@" || status=$?
  exit "$status"
fi
