#!/usr/bin/env bash
# The long fuzz run: every target for at least 10 million executions (or 2 hours,
# whichever comes first), four at a time. Figures go to
# build-fuzz/fuzz-work/summary.md; copy them into docs/reliability.md.
#
#   scripts/fuzz-long.sh [--runs N] [--seconds N] [--jobs N] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz.sh --runs 10000000 --seconds 7200 --jobs 4 "$@"
