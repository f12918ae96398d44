#!/usr/bin/env bash
# The cost of the flash read-back: full updates ("update -local /mnt/usb all -w")
# of the VM board (tier 2, real MTD devices under nandsim), alternately with the
# read-back and without it, in one boot of the machine.
#
#   bash bench/readback_bench.sh BUILD_DIR [PROGRAM_MIB] [ROUNDS]
#
# BUILD_DIR must be a benchmark build: configured with
# -DUPDATE_BENCH_READBACK_SWITCH=ON (its update tool skips the read-back when the
# environment says UPDATE_BENCH_NO_READBACK=1; the board's build always reads
# back), with the targets update, pkgtool and board_template built. The VM's
# kernel comes from board/vm/setup (the vm.setup test prepares it).
#
# The package: a 2 MiB kernel and a PROGRAM_MIB (default 24, at most 30: the VM's
# program partition is 32 MiB) MiB program image of random bytes, and the build's
# update tool, so both passes run as on the board. Each round runs the update
# without and then with the read-back, timed inside the machine around the update
# command (/proc/uptime, 10 ms). Printed: the best of ROUNDS (default 3) of each,
# and the ratio with / without: the cost of reading back each written component
# once and comparing it with the checked fingerprints. The package check itself
# is the same in both (one read of the package by the check's scan).
set -euo pipefail

build_dir=${1:?usage: readback_bench.sh BUILD_DIR [PROGRAM_MIB] [ROUNDS]}
program_mib=${2:-24}
rounds=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
case $build_dir in /*) ;; *) build_dir=$PWD/$build_dir ;; esac
pkgtool=$build_dir/tools/pkgtool/pkgtool
update=$build_dir/update
template=$build_dir/board/template
for need in "$pkgtool" "$update" "$template/usr/bin/update"; do
  [[ -e $need ]] || { echo "missing $need (build update, pkgtool and board_template)" >&2; exit 2; }
done
if ! grep -q UPDATE_BENCH_NO_READBACK "$update"; then
  echo "$update has no read-back switch: configure the build with -DUPDATE_BENCH_READBACK_SWITCH=ON" >&2
  exit 2
fi
((program_mib >= 1 && program_mib <= 30)) || { echo "PROGRAM_MIB from 1 to 30" >&2; exit 2; }
command -v bc >/dev/null || { echo "needs bc" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mib=$((1024 * 1024))
random_file() {
  (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass "pass:readback-bench-$1" -in /dev/zero 2>/dev/null |
    head -c "$2" >"$1")
}
random_file "$work/uImage" $((2 * mib + 77))
random_file "$work/program.img" $((program_mib * mib + 5))
overlay=$work/overlay
mkdir -p "$overlay/mnt/usb" "$overlay/program"
"$pkgtool" build -o "$overlay/mnt/usb/Program.bin" --inner-version TKSLV300R006B21 --pub-version B3229P31 \
  --board NVR-9 --kernel "$work/uImage" --program "$work/program.img" --update-tool "$update" >/dev/null
printf 'PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n' >"$overlay/program/.version"
printf 'NVR-9\n' >"$work/board_type"
printf 'V107\n' >"$work/uboot_rev"

cat >"$work/script" <<SCRIPT
uptime_cs() { read -r up _ </proc/uptime; echo "\${up%.*}\${up#*.}"; }
round=1
while [ \$round -le $rounds ]; do
  for mode in without with; do
    skip=0
    [ \$mode = without ] && skip=1
    start=\$(uptime_cs)
    UPDATE_BENCH_NO_READBACK=\$skip /usr/bin/update -local /mnt/usb all -w >/tmp/bench.out 2>&1
    status=\$?
    end=\$(uptime_cs)
    if [ \$status -ne 0 ]; then
      echo "failed \$mode \$status"
      tail -n 30 /tmp/bench.out
      exit 1
    fi
    reads=\$(grep -c 'as checked' /var/runtime/log/update.log)
    echo "time \$mode \$((end - start)) \$reads"
  done
  round=\$((round + 1))
done
SCRIPT

out=$("$here/board/vm/run" --root "$template" --root "$overlay" --fact "board_type=$work/board_type" \
  --fact "uboot_rev=$work/uboot_rev" --memory 512 --timeout $((600 + rounds * 600)) --script "$work/script")
if grep -q '^failed' <<<"$out"; then
  echo "an update on the VM board failed:" >&2
  echo "$out" >&2
  exit 1
fi
best() { grep "^time $1 " <<<"$out" | awk '{print $3}' | sort -n | head -n 1; }
without=$(best without)
with=$(best with)
# The runs with the read-back say so in the log; those without must not.
grep "^time without " <<<"$out" | awk '$4 != 0 {exit 1}' || { echo "a run without the read-back read back" >&2; exit 1; }
grep "^time with " <<<"$out" | awk '$4 < 2 {exit 1}' || { echo "a run with the read-back did not read both back" >&2; exit 1; }
echo "full update, kernel 2 MiB + program $program_mib MiB, VM board (TCG), best of $rounds:"
echo "  without read-back: $(echo "scale=2; $without / 100" | bc) s"
echo "  with read-back:    $(echo "scale=2; $with / 100" | bc) s"
echo "  ratio with / without: $(echo "scale=3; $with / $without" | bc)"
