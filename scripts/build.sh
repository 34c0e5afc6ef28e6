#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, RelWithDebInfo). NORVU_WERROR=ON makes warnings errors,
# NORVU_WERROR=OFF takes that back; unset, the build keeps what it was configured with, so that a
# benchmark run after the tests does not build everything again.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=()
if [ -n "${NORVU_WERROR:-}" ]; then werror=(-DNORVU_WERROR="$NORVU_WERROR"); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${NORVU_BUILD_TYPE:-RelWithDebInfo}" \
  "${werror[@]}" >/dev/null
cmake --build build
