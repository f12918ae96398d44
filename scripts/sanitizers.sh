#!/usr/bin/env bash
# The sanitizer builds and their test runs.
#
#   scripts/sanitizers.sh [--asan] [--tsan] [--no-board] [--jobs N] [--prefix DIR]
#
# --asan  AddressSanitizer + UndefinedBehaviorSanitizer (any error aborts): every
#         unit test, the fuzz corpus replays and the tier-1 board scenarios (the
#         instrumented update tool runs inside the boards).
# --tsan  ThreadSanitizer: the run lifecycle (worker and watch thread, progress
#         mutex) in the frame unit tests and the lifecycle board scenarios, and the
#         six decryption threads of the package tests.
# Both when neither is given. Build folders: DIR-asan and DIR-tsan (default
# build-asan, build-tsan). Exit status 1 when a build or a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
tsan=0
board=1
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
prefix=build
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) asan=1; shift ;;
    --tsan) tsan=1; shift ;;
    --no-board) board=0; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ $asan -eq 0 ] && [ $tsan -eq 0 ]; then asan=1; tsan=1; fi

# Inside a board the tool sees only PATH and HOME, so the options that make every
# sanitizer error fatal are compiled in rather than set in the environment.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"

status=0

if [ $asan -eq 1 ]; then
  dir=$prefix-asan
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WARNINGS_AS_ERRORS=ON \
    -DUPDATE_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" -DCMAKE_C_FLAGS="-fno-sanitize-recover=undefined" \
    -DUPDATE_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -L unit -LE 'board|vm|bench' --output-on-failure -j "$jobs" || status=1
  if [ $board -eq 1 ]; then
    # LeakSanitizer stops the process's threads through /proc/<pid>/task, which a
    # board's plain /proc does not have: inside the boards the tool runs without the
    # leak check (the unit tests and the fuzzers check for leaks on this machine).
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" ctest --test-dir "$dir" -L board -LE 'vm|bench' --output-on-failure \
      -j "$jobs" || status=1
  fi
fi

if [ $tsan -eq 1 ]; then
  dir=$prefix-tsan
  echo "== ThreadSanitizer in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WARNINGS_AS_ERRORS=ON -DUPDATE_SANITIZE=thread \
    -DUPDATE_BUILD_BENCHMARKS=OFF \
    >/dev/null
  targets=(unit_frame unit_entry unit_package)
  [ $board -eq 1 ] && targets+=(board_tests)
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  # The frame and entry unit tests hold the run state and the run lifecycle
  # (RunState, UpdateMain, WatchRun);
  # the package tests the decryption threads (DecryptPackage and the tool processes).
  # A background job of a script inherits SIGINT and SIGQUIT ignored, which the
  # shell runner's tests would take for the runner's doing: reset them first.
  default_signals=(python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL); signal.signal(signal.SIGQUIT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])')
  "${default_signals[@]}" "$dir/tests/unit_frame" --gtest_brief=1 || status=1
  "${default_signals[@]}" "$dir/tests/unit_entry" --gtest_brief=1 || status=1
  "${default_signals[@]}" "$dir/tests/unit_package" --gtest_brief=1 \
    --gtest_filter='*Decrypt*:*Crc*:*DigSig*:*Digest*:*Integrity*' || status=1
  if [ $board -eq 1 ]; then
    # Not under ThreadSanitizer: the scenario whose worker cannot start sets a stack
    # limit larger than the address space, which the sanitizer's memory layout refuses.
    ctest --test-dir "$dir" -L board -R '^board\.([A-Za-z]*/)?(Lifecycle|RebootRules)\.' \
      -E 'AWorkerThreadThatCannotStart' --output-on-failure -j "$jobs" || status=1
  fi
fi

exit $status
