#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark headless; each prints its figures.
# A benchmark is every bench/*_bench.cpp (the other sources there are programs they start).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
status=0
for b in build/bench/*_bench; do
  echo "== $(basename "$b")"
  bash scripts/with-display.sh "$b" || { echo "$(basename "$b") failed" >&2; status=1; }
done
exit $status
