#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, end-to-end) headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
# Unit tests in parallel; integration and end-to-end tests share the engine port and run one by one,
# in namespaces of this run's own where the machine allows it (scripts/isolated.sh).
bash ../scripts/isolated.sh bash ../scripts/with-display.sh ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
