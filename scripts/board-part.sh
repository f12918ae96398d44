#!/usr/bin/env bash
# The part of the test run that depends on what this machine has as busybox.
#
#   scripts/board-part.sh [--build DIR] [--jobs N]
#
# Rebuilds the tier-1 root template of build folder DIR (default build-test),
# then runs the template's busybox check (board.template.busybox) and a set of
# scenarios that stand for the rest: the tier-1 board's own machinery, package
# application, writing and transfers on it, and the tier-2 board's VM (its set-up
# included), full updates and both tiers against each other. The test command runs
# it in mount namespaces where this machine has no busybox or Debian's static one
# (tests/board/host-busybox). Exit status 1 when something failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-test
jobs=$(nproc)
[ "$jobs" -gt 12 ] && jobs=12
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

tests=(
  'board\.template\.busybox$'
  'board\.Board(Isolation|Init|Run|Proc|StandIns)\.'
  'board\.PipelineScenario\.'
  'board\.WritingScenario\.'
  'board\.TransfersScenario\.'
  'vm\.VmBoard\.'
  'vm\.FullUpdateVm\.'
  'vm\.BothTiers\.'
)
regex="^($(IFS='|'; echo "${tests[*]}"))"

# The template is made again here, by this machine as it is now.
rm -f "$build/board/template.stamp"
cmake --build "$build" --target board_template -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -R "$regex"
