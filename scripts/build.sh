#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, RelWithDebInfo; NORVU_WERROR=ON makes warnings errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${NORVU_BUILD_TYPE:-RelWithDebInfo}" \
  -DNORVU_WERROR="${NORVU_WERROR:-OFF}" >/dev/null
cmake --build build
