#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark headless; each prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
for b in startup_bench heartbeat_bench engine_ready_bench engine_restart_bench engine_idle_cpu_bench; do
  echo "== $b"
  bash scripts/with-display.sh "./build/bench/$b"
done
