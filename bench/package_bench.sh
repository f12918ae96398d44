#!/usr/bin/env bash
# Package check benchmarks: the CRC pass and the signature digest of a package, run
# through pkgtool (which calls the board's CheckPackageCrc, DecryptDigSig and
# CheckDigSig), as ratios against reference commands measured in the same run.
#
#   P2  CRC pass of a 256 MiB package         / dd bs=256K of=/dev/null of the file  (target <= 1.25)
#   P1  CRC pass + digest of a signed package / openssl dgst -sha256 of the file     (target <= 0.5)
#   P4  peak RSS of a check of 1 GiB          / of 64 MiB                            (target <= 1.1)
#
# usage: bench/package_bench.sh [--pkgtool PATH] [--runs N] [--smoke]
#   --smoke  small files and one run: shows that the bench works, measures nothing.
# Files go to a temporary directory under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
pkgtool=""
runs=5
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --pkgtool) pkgtool=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --smoke) smoke=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "package_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$pkgtool" ]; then
  for candidate in "$here"/../build*/tools/pkgtool/pkgtool; do
    [ -x "$candidate" ] && pkgtool=$candidate && break
  done
fi
[ -x "$pkgtool" ] || { echo "package_bench.sh: no pkgtool found; give --pkgtool PATH" >&2; exit 2; }

mib=$((1024 * 1024))
if [ "$smoke" = 1 ]; then
  main_size=$((8 * mib)); small_size=$((4 * mib)); large_size=$((16 * mib)); runs=1
else
  main_size=$((256 * mib)); small_size=$((64 * mib)); large_size=$((1024 * mib))
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/package_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Fast pseudo-random bytes (not compressible, not all zero).
random_file() {
  # openssl ends on the closed pipe once head has its bytes.
  (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass pass:package-bench -in /dev/zero 2>/dev/null |
    head -c "$2" > "$1")
  [ "$(stat -c %s "$1")" = "$2" ]
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
make_package() {  # name total-size
  local data=$(( $2 - 3 * 4096 ))
  random_file "$work/$1.kernel" 4096
  random_file "$work/$1.program" "$data"
  "$pkgtool" build -o "$work/$1" --inner-version TKSLV300R006B13 --pub-version V1.0.0 --board NVR \
    --kernel "$work/$1.kernel" --program "$work/$1.program" --sign "$work/key.pem" >/dev/null
  rm -f "$work/$1.kernel" "$work/$1.program"
  cat "$work/$1" > /dev/null  # into the page cache
}

# Best wall time in seconds of `runs` runs of a command.
best_time() {
  local best="" start end t
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1 || { echo "package_bench.sh: failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    t=$(( end - start ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

# Peak resident set of a command, in KiB (GNU time when present; otherwise
# python's count of its child, which can include the forked interpreter).
peak_rss_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
    return
  fi
  python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
rate() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.2f GB/s", bytes / s / 1e9 }'; }

make_package main.bin "$main_size"
pkg="$work/main.bin"
size=$(stat -c %s "$pkg")
echo "package of $size bytes, $(nproc) cores, pkgtool $pkgtool"

dd_time=$(best_time dd if="$pkg" bs=256K of=/dev/null)
crc_time=$(best_time "$pkgtool" verify "$pkg")
crc1_time=$(best_time "$pkgtool" verify --threads 1 "$pkg")
dgst_time=$(best_time openssl dgst -sha256 "$pkg")
check_time=$(best_time "$pkgtool" verify --key "$work/key.pem" "$pkg")
check1_time=$(best_time "$pkgtool" verify --threads 1 --key "$work/key.pem" "$pkg")

printf '%-44s %8ss  %s\n' "dd bs=256K of=/dev/null" "$dd_time" "$(rate "$size" "$dd_time")"
printf '%-44s %8ss  %s\n' "CRC pass (pkgtool verify)" "$crc_time" "$(rate "$size" "$crc_time")"
printf '%-44s %8ss  %s\n' "CRC pass, one thread" "$crc1_time" "$(rate "$size" "$crc1_time")"
printf '%-44s %8ss  %s\n' "openssl dgst -sha256" "$dgst_time" "$(rate "$size" "$dgst_time")"
printf '%-44s %8ss  %s\n' "CRC + signature (pkgtool verify --key)" "$check_time" "$(rate "$size" "$check_time")"
printf '%-44s %8ss  %s\n' "CRC + signature, one thread" "$check1_time" "$(rate "$size" "$check1_time")"
rm -f "$pkg"

make_package small.bin "$small_size"
make_package large.bin "$large_size"
rss_small=$(peak_rss_kib "$pkgtool" verify --key "$work/key.pem" "$work/small.bin")
rss_large=$(peak_rss_kib "$pkgtool" verify --key "$work/key.pem" "$work/large.bin")
printf '%-44s %8s KiB\n' "peak RSS, check of $((small_size / mib)) MiB" "$rss_small"
printf '%-44s %8s KiB\n' "peak RSS, check of $((large_size / mib)) MiB" "$rss_large"

echo
echo "P2 CRC pass / dd:                    $(ratio "$crc_time" "$dd_time")   (target <= 1.25)"
echo "P1 CRC + digest / openssl dgst:      $(ratio "$check_time" "$dgst_time")   (target <= 0.5)"
echo "P4 peak RSS large / small:           $(ratio "$rss_large" "$rss_small")   (target <= 1.1)"
[ "$smoke" = 1 ] && echo "(smoke run: small files, one run each; the ratios mean nothing)"
exit 0
