#!/usr/bin/env bash
# Installs what is missing, builds, and starts norvu with the stand-in engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec bash scripts/with-display.sh ./build/norvu "$@"
