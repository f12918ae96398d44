#!/usr/bin/env bash
# Decryption of an encrypted package against a plain copy of the same package.
#
#   bash bench/decrypt_bench.sh [BUILD_DIR] [PROGRAM_MIB]
#
# Builds a package with a PROGRAM_MIB (default 256) program image, a 4 MiB kernel
# and a 512 KiB boot loader of random bytes, once plain and once with
# "pkgtool build --encrypt". Then, each best of three runs with the package in the
# page cache:
#   cp       "cp" of the encrypted package (the reference)
#   decrypt  "pkgtool decrypt": the board's DecryptPackage, six aes_decrypt
#            processes of BUILD_DIR/update on one package file
# and prints the ratio decrypt / cp. Checks that every byte from 4096 on equals
# the plain package afterwards. Nothing is written outside a temporary directory.
set -euo pipefail

build_dir=${1:-build}
program_mib=${2:-256}
here=$(cd "$(dirname "$0")/.." && pwd)
case $build_dir in /*) ;; *) build_dir=$here/$build_dir ;; esac
update=$build_dir/update
pkgtool=$build_dir/tools/pkgtool/pkgtool
for program in "$update" "$pkgtool"; do
  [[ -x $program ]] || { echo "missing $program (build the targets update and pkgtool first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/decrypt_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c $((512 * 1024)) /dev/urandom >"$work/u-boot.bin"
head -c $((4 * 1024 * 1024 + 1234)) /dev/urandom >"$work/uImage"
head -c $((program_mib * 1024 * 1024 + 100)) /dev/urandom >"$work/program.img"
head -c 4096 /dev/urandom >"$work/update.bin"

common=(--inner-version TKSLV300R006B13 --pub-version V3.1.0.77build0427 --key-text bench-key
        --board NVR-BENCH --boot-loader "$work/u-boot.bin" --kernel "$work/uImage"
        --program "$work/program.img" --update-tool "$work/update.bin")
mkdir "$work/plain" "$work/encrypted"
"$pkgtool" build "${common[@]}" -o "$work/plain/Program.bin" >/dev/null
"$pkgtool" build "${common[@]}" --encrypt -o "$work/encrypted/Program.bin" >/dev/null

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }

package=$work/encrypted/Program.bin
run=$work/run/Program.bin
mkdir "$work/run"
cat "$package" >/dev/null  # into the page cache

cp_times=()
decrypt_times=()
for round in 1 2 3; do
  rm -f "$run"
  start=$(now)
  cp "$package" "$run"
  end=$(now)
  cp_times+=("$(elapsed "$start" "$end")")

  start=$(now)
  "$pkgtool" decrypt --tool "$update" --key-file "$work/run/update_keyfac" "$run" >/dev/null
  end=$(now)
  decrypt_times+=("$(elapsed "$start" "$end")")

  if ! cmp -s <(tail -c +4097 "$run") <(tail -c +4097 "$work/plain/Program.bin"); then
    echo "round $round: the decrypted package differs from the plain one" >&2
    exit 1
  fi
  [[ ! -e $work/run/update_keyfac ]] || { echo "round $round: key-factor file left behind" >&2; exit 1; }
done

size=$(stat -c %s "$package")
cp_best=$(best "${cp_times[@]}")
decrypt_best=$(best "${decrypt_times[@]}")
printf 'package          %d bytes (program %d MiB)\n' "$size" "$program_mib"
printf 'cp               %.3f s (runs: %s)\n' "$cp_best" "${cp_times[*]}"
printf 'decrypt          %.3f s (runs: %s)\n' "$decrypt_best" "${decrypt_times[*]}"
printf 'ratio            %.2f x cp (goal: at most 3)\n' "$(echo "$decrypt_best / $cp_best" | bc -l)"
echo "decrypted bytes equal the plain package in every round"
