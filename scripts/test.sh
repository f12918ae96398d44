#!/usr/bin/env bash
# The whole test run: installs what is missing, builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The order of layers first: an include of a higher layer fails before the build.
bash scripts/check-layers.sh
jobs=$(nproc)
[ "$jobs" -gt 12 ] && jobs=12
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}

# CI also builds everything in Release, the build type integrators make for a board,
# with warnings as errors (an optimiser's false positives show there first), and
# everything with the other compiler, clang, in MinSizeRel; the tests above cover
# what they run. RELEASE_BUILD=1 does it outside CI too.
if [ "${CI:-}" = true ] || [ "${RELEASE_BUILD:-0}" = 1 ]; then
  release=${RELEASE_BUILD_DIR:-build-release}
  cmake -S . -B "$release" -DCMAKE_BUILD_TYPE=Release -DUPDATE_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$release" -j "$jobs"
  clang_build=${CLANG_BUILD_DIR:-build-clang}
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$clang_build" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DUPDATE_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$clang_build" -j "$jobs"
fi

# The reliability suites: every fuzz target for a short fixed time (the long run is
# scripts/fuzz-long.sh), then the unit and board suites under AddressSanitizer +
# UndefinedBehaviorSanitizer and the threaded parts under ThreadSanitizer.
# RELIABILITY=0 leaves them out.
if [ "${RELIABILITY:-1}" = 1 ]; then
  scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-20}" --jobs "$jobs" --build "${FUZZ_BUILD_DIR:-build-fuzz}"
  scripts/sanitizers.sh --jobs "$jobs" --prefix "${SANITIZER_PREFIX:-build}"
fi
