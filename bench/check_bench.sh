#!/usr/bin/env bash
# A check-only run ("update -local DIR all -check") of a signed package on the
# simulated board (tier 1), against "openssl dgst -sha256" of the same file.
#
#   bash bench/check_bench.sh [BUILD_DIR] [PROGRAM_MIB] [RUNS]
#
# BUILD_DIR (default build) holds the update tool, pkgtool and the board (targets
# update, pkgtool, board_template). Needs root (the board runs in namespaces).
# CHECK_BENCH_CPU names the processor of the one-core figures (default: the last
# one this script may run on).
#
# The package: a PROGRAM_MIB (default 256) MiB program image and a 4 MiB kernel of
# random bytes, signed with a fresh RSA key whose "/.pub_key" is on the board, so the
# run checks the CRC and the signature. The time is taken inside the board, around
# the update command alone (GNU date installed into the board).
#
# What the figures hold. The check is timed from inside the update tool's process:
# the bench library preloaded into it times the reads of whole scan pieces (pread of
# 262144 bytes), from the start of the first to the end of the last, and counts the
# bytes they read; that is the check's pass over the package (both checks, however
# many passes they take). The whole update command is shown beside it: its start-up
# (relocation to "/tmp/memupdate" and the steps before the check) does not depend on
# the package. The run's fixed pause is the watch's one-second poll, which quantises
# the end of the run to the next poll: the library also makes every sleep() of the
# update tool last 10 ms per second (the watch then polls every 10 ms).
#
# Figures, each the best of RUNS (default 3) rounds with the package in the page
# cache, as ratios against openssl measured in the same rounds:
#   all cores  the check's pass / openssl dgst -sha256                   (goal <= 0.25)
#   one core   the same with the board and openssl pinned to one CPU     (goal <= 1.1)
#   memory     peak RSS of the update command checking a 1 GiB package
#              / checking a 64 MiB one (GNU time in the board)           (goal <= 1.1)
# For reference the script also shows one run with the real pauses.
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
for tool in openssl taskset bc; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
gnu_time=/usr/bin/time
[[ -x $gnu_time ]] || { echo "needs GNU time at $gnu_time" >&2; exit 2; }
if [[ -n ${CHECK_BENCH_CPU:-} ]]; then
  cpu=$CHECK_BENCH_CPU
else
  allowed=$(taskset -pc $$ | sed 's/.*: *//')
  cpu=${allowed##*[,-]}
fi
pin=(taskset -c "$cpu")

mkdir -p "$build_dir/board/work"
work=$(mktemp -d "$build_dir/board/work/check_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mib=$((1024 * 1024))

# Fast pseudo-random bytes (not compressible, not all zero).
random_file() {
  (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass "pass:check-bench-$1" -in /dev/zero 2>/dev/null |
    head -c "$2" >"$1")
  [[ $(stat -c %s "$1") == "$2" ]]
}

openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
"$pkgtool" pubkey --key "$work/key.pem" -o "$work/pub_key"
# make_package DIR KERNEL_BYTES PROGRAM_BYTES: a signed package at DIR/Program.bin.
make_package() {
  mkdir -p "$1"
  random_file "$work/uImage" "$2"
  random_file "$work/program.img" "$3"
  "$pkgtool" build -o "$1/Program.bin" --inner-version TKSLV300R005B02 --pub-version B3229P40 \
    --board NVR-BENCH --kernel "$work/uImage" --program "$work/program.img" --sign "$work/key.pem" >/dev/null
  rm -f "$work/uImage" "$work/program.img"
}

"$launcher" --root "$root" --install "$(command -v date):/.board/bench/date" \
  --install "$gnu_time:/.board/bench/time" --prepare
# The bench library: sleep(n) lasts n x 10 ms; and the reads of whole scan pieces
# (pread of 262144 bytes) are timed into the file named by BENCH_SCAN (shared
# mapping, so the figures survive however the process ends): the first read's
# start, the last read's end, the bytes and the calls.
cat >"$work/bench_shim.c" <<'SHIM'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

unsigned int sleep(unsigned int seconds) {
  struct timespec pause = {seconds / 100, (long)(seconds % 100) * 10000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  return 0;
}

struct scan_figures {
  _Atomic long long first_ns, last_ns, bytes, calls;
};
static struct scan_figures* figures;

__attribute__((constructor)) static void map_figures(void) {
  const char* path = getenv("BENCH_SCAN");
  int fd = path != NULL ? open(path, O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0) return;
  void* map = mmap(NULL, sizeof *figures, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map != MAP_FAILED) figures = map;
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static ssize_t timed_pread(const char* name, int fd, void* buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, name);
  if (figures == NULL || count != 262144) return real(fd, buf, count, offset);
  long long start = now_ns(), zero = 0;
  atomic_compare_exchange_strong(&figures->first_ns, &zero, start);
  ssize_t n = real(fd, buf, count, offset);
  long long end = now_ns(), last = atomic_load(&figures->last_ns);
  while (end > last && !atomic_compare_exchange_weak(&figures->last_ns, &last, end)) {
  }
  if (n > 0) atomic_fetch_add(&figures->bytes, n);
  atomic_fetch_add(&figures->calls, 1);
  return n;
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return timed_pread("pread", fd, buf, count, offset); }
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) { return timed_pread("pread64", fd, buf, count, offset); }
SHIM
cc -shared -fPIC -O2 -o "$root/.board/bench/bench_shim.so" "$work/bench_shim.c"
cp "$work/pub_key" "$root/.pub_key"
printf 'PUB:B3229P31\nINN:TKSLV300R005B01\n' >"$root/program/.version"
echo NVR-BENCH >"$root/proc/board_type"

make_package "$root/mnt/pkg" $((4 * mib + 1234)) $((program_mib * mib + 100))
package=$root/mnt/pkg/Program.bin
cat "$package" >/dev/null # into the page cache

# board_run DIR PRELOAD MEASURE [PIN...]: one check of DIR/Program.bin on the board.
# MEASURE "time" prints the nanoseconds of the update command, then the pass's
# first read start, last read end, bytes and reads; "rss" the command's peak
# resident set in KiB.
board_run() {
  local dir=$1 preload=$2 measure=$3 out command
  shift 3
  head -c 32 /dev/zero >"$root/tmp/bench.scan"
  command="BENCH_SCAN=/tmp/bench.scan $preload /usr/bin/update -local $dir all -check"
  [[ $measure == rss ]] && command="$preload /.board/bench/time -f %M -o /tmp/bench.rss /usr/bin/update -local $dir all -check"
  out=$("$@" "$launcher" --root "$root" --timeout 600 -- /bin/sh -c "
    start=\$(/.board/bench/date +%s%N)
    $command >/tmp/bench.out 2>&1
    status=\$?
    end=\$(/.board/bench/date +%s%N)
    grep -q 'Count sha256 over!' /var/runtime/log/update.log || status=99
    if [ $measure = rss ]; then echo \"\$status \$(tail -n 1 /tmp/bench.rss)\"; else echo \"\$status \$((end - start))\"; fi")
  local status=${out%% *}
  if [[ $status != 0 ]]; then
    echo "the check of $dir on the board failed (status $status):" >&2
    cat "$root/tmp/bench.out" >&2
    exit 1
  fi
  if [[ $measure == rss ]]; then
    echo "${out#* }"
  else
    echo "${out#* }" $(od -An -v -t d8 "$root/tmp/bench.scan")
  fi
}
shim=LD_PRELOAD=/.board/bench/bench_shim.so
openssl_ns() {
  local start end
  start=$(date +%s%N)
  "$@" openssl dgst -sha256 "$package" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
seconds() { echo "scale=4; $1 / 1000000000" | bc -l; }
ratio() { echo "scale=4; $1 / $2" | bc -l; }

# Per side: the update commands' times, the passes' times, bytes read, openssl's times.
all_run=() all_pass=() all_bytes=() all_openssl=() one_run=() one_pass=() one_bytes=() one_openssl=()
record() { # SIDE TOTAL FIRST LAST BYTES CALLS
  local -n runs_of=${1}_run passes_of=${1}_pass bytes_of=${1}_bytes
  [[ $3 != 0 && $4 != 0 ]] || { echo "no timed reads of scan pieces (is the update tool linked dynamically?)" >&2; exit 1; }
  runs_of+=("$2")
  passes_of+=($(($4 - $3)))
  bytes_of+=("$5")
}
for ((round = 1; round <= runs; round++)); do
  record all $(board_run /mnt/pkg "$shim" time)
  all_openssl+=("$(openssl_ns)")
  record one $(board_run /mnt/pkg "$shim" time "${pin[@]}")
  one_openssl+=("$(openssl_ns "${pin[@]}")")
done
real_pauses=$(board_run /mnt/pkg "" time | cut -d' ' -f1)

size=$(stat -c %s "$package")
# One side's figures; the check's ratio also goes into the variable RATIO_VAR.
side() { # NAME RATIO_VAR RUNS PASSES BYTES OPENSSLS
  local name=$1 c p b o
  c=$(best $3)
  p=$(best $4)
  b=$(best $5)
  o=$(best $6)
  printf '%-10s check (the pass over the package) %.3f s, read %.2f x the package; update command %.3f s; openssl dgst %.3f s\n' \
    "$name" "$(seconds "$p")" "$(ratio "$b" "$size")" "$(seconds "$c")" "$(seconds "$o")"
  printf '%-10s   check / openssl %.2f x; update command / openssl %.2f x\n' "" "$(ratio "$p" "$o")" "$(ratio "$c" "$o")"
  printf -v "$2" '%s' "$(ratio "$p" "$o")"
}
printf 'package    %d bytes (program %d MiB), signed, /.pub_key on the board\n' "$size" "$program_mib"
printf 'rounds     %d, best of each; all cores: %d processors; one core: processor %s\n' "$runs" "$(nproc)" "$cpu"
side "all cores" all_cores_ratio "${all_run[*]}" "${all_pass[*]}" "${all_bytes[*]}" "${all_openssl[*]}"
side "one core" one_core_ratio "${one_run[*]}" "${one_pass[*]}" "${one_bytes[*]}" "${one_openssl[*]}"
printf 'real pauses %.3f s (one update command, its end quantised to the watch'"'"'s 1 s polls)\n' \
  "$(seconds "$real_pauses")"
rm -rf "$root/mnt/pkg"

# Peak memory: the same check of a 64 MiB and of a 1 GiB package.
make_package "$root/mnt/m64" 4096 $((64 * mib - 3 * 4096))
rss_small=$(board_run /mnt/m64 "$shim" rss)
rm -rf "$root/mnt/m64"
make_package "$root/mnt/m1024" 4096 $((1024 * mib - 3 * 4096))
rss_large=$(board_run /mnt/m1024 "$shim" rss)
rm -rf "$root/mnt/m1024"
printf 'peak RSS   check of 64 MiB %d KiB, of 1 GiB %d KiB\n' "$rss_small" "$rss_large"

echo
printf 'one core:  %.2f x openssl dgst -sha256 (goal: at most 1.1)\n' "$one_core_ratio"
printf 'all cores: %.2f x openssl dgst -sha256 (goal: at most 0.25)\n' "$all_cores_ratio"
printf 'memory:    %.2f x, 1 GiB / 64 MiB (goal: at most 1.1)\n' "$(ratio "$rss_large" "$rss_small")"
