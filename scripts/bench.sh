#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark headless; each prints its figures.
# A benchmark is every bench/*_bench.cpp (the other sources there are programs they start).
#   bench.sh           every benchmark with its full inputs
#   bench.sh --short   every benchmark once with small inputs, in namespaces of this run's own where
#                      the machine allows it (scripts/isolated.sh): whether each still runs and
#                      measures. Fails when one crashes or cannot measure; targets are only printed.
set -euo pipefail
cd "$(dirname "$0")/.."
short=()
wrap=()
if [ "${1:-}" = "--short" ]; then
  short=(--short)
  wrap=(bash scripts/isolated.sh)
fi
bash scripts/setup.sh
bash scripts/build.sh
status=0
for b in build/bench/*_bench; do
  name=$(basename "$b")
  echo "== $name"
  code=0
  "${wrap[@]}" bash scripts/with-display.sh "$b" "${short[@]}" || code=$?
  if [ "$code" -ne 0 ]; then
    echo "$name failed (exit code $code)" >&2
    status=1
  fi
done
exit $status
