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

# The tool's crypto on mbed TLS, as the board build has it, on this machine as well:
# a host build with UPDATE_CRYPTO=mbedtls runs the unit tests (the crypto vectors
# among them) and the tier-1 board suite. Its libcurl stays Debian's, on OpenSSL
# (Debian has no libcurl on mbed TLS); libcurl's TLS on mbed TLS is proven by the
# armhf build's transfers under qemu-user (label arm, ArmStaticTransfer).
# MBEDTLS_BUILD=0 leaves it out.
if [ "${MBEDTLS_BUILD:-1}" = 1 ]; then
  mbedtls=${MBEDTLS_BUILD_DIR:-build-mbedtls}
  cmake -S . -B "$mbedtls" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WARNINGS_AS_ERRORS=ON -DUPDATE_CRYPTO=mbedtls \
    -DUPDATE_STORAGE_BUILDS=OFF -DUPDATE_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$mbedtls" -j "$jobs"
  ctest --test-dir "$mbedtls" --output-on-failure -j "$jobs" -L '^(unit|board)$' -LE '^(arm|vm)$'
fi

# A fresh machine may have no busybox at all, or Debian's static one: in CI the
# board-dependent part (scripts/board-part.sh) runs again in a mount namespace where
# /bin/busybox and /usr/bin/busybox do not exist, and in one where they are
# busybox-static, unpacked into the build tree and bind-mounted (nothing is
# installed on this machine). HOST_BUSYBOX=1 does it outside CI too.
if [ "${CI:-}" = true ] || [ "${HOST_BUSYBOX:-0}" = 1 ]; then
  static=$(board/lib/fetch-package "$build/board/packages/busybox-static" busybox-static)/bin/busybox
  for host in none "$static"; do
    echo "== the board part with this machine's busybox: $host"
    tests/board/host-busybox "$host" scripts/board-part.sh --build "$build" --jobs "$jobs"
  done
fi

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
