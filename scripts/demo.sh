#!/usr/bin/env bash
# Demo: builds the tool and shows it on the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target update
"$build/update" -h
