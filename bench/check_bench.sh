#!/usr/bin/env bash
# A check-only run ("update -local DIR all -check") of a signed package on the
# simulated board (tier 1), against "openssl dgst -sha256" of the same file.
#
#   bash bench/check_bench.sh [BUILD_DIR] [PROGRAM_MIB] [RUNS]
#
# BUILD_DIR (default build) holds the update tool, pkgtool and the board (targets
# update, pkgtool, board_template). Needs root (the board runs in namespaces).
#
# The package: a PROGRAM_MIB (default 256) MiB program image and a 4 MiB kernel of
# random bytes, signed with a fresh RSA key whose "/.pub_key" is on the board, so the
# run checks the CRC and the signature. The run's fixed pauses are one second of
# environment preparation and the watch's one-second polls, which quantise the end
# of the run to the next poll. To take them out of the measurement, the timed runs
# load a small preload library that makes every sleep() of the update tool last
# 10 ms per second (the watch then polls every 10 ms); the measured time less the
# 10 ms of the preparation is the check's own time, with at most one 10 ms poll of
# slack left in it. The time is taken inside the board, around the update command
# alone (GNU date installed into the board), so the board's own start-up is not
# counted. Each side is the best of RUNS (default 3) runs with the package in the
# page cache. For reference the script also shows one run with the real pauses.
# Nothing is written outside a temporary folder under BUILD_DIR/board/work.
set -euo pipefail

build_dir=${1:-build}
program_mib=${2:-256}
runs=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
case $build_dir in /*) ;; *) build_dir=$here/$build_dir ;; esac
pkgtool=$build_dir/tools/pkgtool/pkgtool
launcher=$build_dir/board/run
for program in "$pkgtool" "$launcher"; do
  [[ -x $program ]] || { echo "missing $program (build the targets pkgtool and board_template first)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "needs root (the board runs in namespaces)" >&2; exit 2; }
command -v openssl >/dev/null || { echo "needs openssl" >&2; exit 2; }

mkdir -p "$build_dir/board/work"
work=$(mktemp -d "$build_dir/board/work/check_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

head -c $((program_mib * 1024 * 1024 + 100)) /dev/urandom >"$work/program.img"
head -c $((4 * 1024 * 1024 + 1234)) /dev/urandom >"$work/uImage"
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
"$pkgtool" build -o "$work/Program.bin" --inner-version TKSLV300R005B02 --pub-version B3229P40 \
  --board NVR-BENCH --kernel "$work/uImage" --program "$work/program.img" --sign "$work/key.pem" >/dev/null
"$pkgtool" pubkey --key "$work/key.pem" -o "$work/pub_key"
rm -f "$work/program.img" "$work/uImage"

# The pause library: sleep(n) lasts n x 10 ms.
cat >"$work/pause_shim.c" <<'SHIM'
#include <time.h>
unsigned int sleep(unsigned int seconds) {
  struct timespec pause = {seconds / 100, (long)(seconds % 100) * 10000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  return 0;
}
SHIM
cc -shared -fPIC -O2 -o "$work/pause_shim.so" "$work/pause_shim.c"

"$launcher" --root "$root" --install "$(command -v date):/.board/bench/date" --prepare
cp "$work/pause_shim.so" "$root/.board/bench/pause_shim.so"
mkdir -p "$root/mnt/pkg"
mv "$work/Program.bin" "$root/mnt/pkg/Program.bin"
cp "$work/pub_key" "$root/.pub_key"
printf 'PUB:B3229P31\nINN:TKSLV300R005B01\n' >"$root/program/.version"
echo NVR-BENCH >"$root/proc/board_type"
package=$root/mnt/pkg/Program.bin
cat "$package" >/dev/null # into the page cache

# One check on the board; prints the nanoseconds of the update command alone.
board_check() {
  local preload=$1 out
  out=$("$launcher" --root "$root" --timeout 600 -- /bin/sh -c "
    start=\$(/.board/bench/date +%s%N)
    $preload /usr/bin/update -local /mnt/pkg all -check >/tmp/bench.out 2>&1
    status=\$?
    end=\$(/.board/bench/date +%s%N)
    grep -q 'Count sha256 over!' /var/runtime/log/update.log || status=99
    echo \"\$status \$((end - start))\"")
  local status=${out%% *}
  if [[ $status != 0 ]]; then
    echo "the check on the board failed (status $status):" >&2
    cat "$root/tmp/bench.out" >&2
    exit 1
  fi
  echo "${out#* }"
}
seconds() { echo "scale=4; $1 / 1000000000" | bc -l; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }

check_times=()
openssl_times=()
for ((round = 1; round <= runs; round++)); do
  check_times+=("$(seconds "$(board_check "LD_PRELOAD=/.board/bench/pause_shim.so")")")
  start=$(date +%s%N)
  openssl dgst -sha256 "$package" >/dev/null
  end=$(date +%s%N)
  openssl_times+=("$(seconds $((end - start)))")
done
real_pauses=$(seconds "$(board_check "")")

size=$(stat -c %s "$package")
check_best=$(best "${check_times[@]}")
openssl_best=$(best "${openssl_times[@]}")
own=$(echo "$check_best - 0.010" | bc -l)
printf 'package            %d bytes (program %d MiB), signed, /.pub_key on the board\n' "$size" "$program_mib"
printf 'check on the board %.3f s with pauses of 10 ms per second (runs: %s)\n' "$check_best" "${check_times[*]}"
printf '  less pauses      %.3f s (the preparation'"'"'s 10 ms; up to one 10 ms poll remains)\n' "$own"
printf '  real pauses      %.3f s (one run: 1 s preparation, watch quantised to 1 s polls)\n' "$real_pauses"
printf 'openssl dgst       %.3f s (runs: %s)\n' "$openssl_best" "${openssl_times[*]}"
printf 'ratio              %.2f x openssl dgst -sha256 (goal: at most 0.5)\n' "$(echo "$own / $openssl_best" | bc -l)"
