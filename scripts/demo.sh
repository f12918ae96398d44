#!/usr/bin/env bash
# Demo: a full two-stage update of the simulated board (a QEMU virtual machine
# with the kernel's own flash drivers) from a sample package made with the
# package tool. Shows the flash before and after, the console and the update log.
#
# usage: scripts/demo.sh [--storage KIND | --storage=KIND]
#   nand  (default) profile 9: NAND chip, kernel /dev/mtd4, program /dev/mtd5
#   nor   profile 12: NOR chip /dev/mtd0 with MTD partitions
#   emmc  profile 16: eMMC disk /dev/mmcblk0, partitions /dev/mmcblk0pN
#   disk  profile 5: NOR chip /dev/mtd0 whose partitions are /dev/sdaN
set -euo pipefail
cd "$(dirname "$0")/.."
storage=nand
while [ $# -gt 0 ]; do
  case $1 in
  --storage)
    [ $# -ge 2 ] && [ -n "$2" ] || { echo "demo: --storage needs a kind: nand, nor, emmc or disk (--storage nor, or --storage=nor)" >&2; exit 2; }
    storage=$2; shift 2 ;;
  --storage=*) storage=${1#--storage=}; shift ;;
  -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo: unknown option $1" >&2; exit 2 ;;
  esac
done
# Per kind: the profile, where the kernel and the program land (device and byte
# offset on it: the chip for NOR, the disk for eMMC), and for NOR the flash layout
# whose chip addresses the package tool gives the images as their flash offsets.
case $storage in
nand) profile=9 kernel_at="/dev/mtd4 0" program_at="/dev/mtd5 0" offsets=() ;;
nor) profile=12 kernel_at="/dev/mtd0 0x200000" program_at="/dev/mtd0 0x600000"
  offsets=(--layout 24) ;;
emmc) profile=16 kernel_at="/dev/mmcblk0 0x500000" program_at="/dev/mmcblk0 0xA00000" offsets=() ;;
disk) profile=5 kernel_at="/dev/mtd0 0x80000" program_at="/dev/mtd0 0x480000"
  offsets=(--layout 26) ;;
*) echo "demo: unknown storage $storage (nand, nor, emmc, disk)" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
build=${BUILD_DIR:-build-demo}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DUPDATE_BUILD_TESTS=ON -DUPDATE_WARNINGS_AS_ERRORS=ON >/dev/null
targets=(update pkgtool board_template)
tool=$build/update
if [ "$storage" != nand ]; then
  # The tool built for that board's profile and layout (cmake/storage_builds.cmake).
  targets+=("update_$storage")
  tool=$build/storage/$storage/update
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
board/vm/setup

work=$(mktemp -d "${TMPDIR:-/tmp}/update-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/images" "$work/board/mnt/usb" "$work/board/program"

# Sample images and the package: kernel, program, and this build as the package's
# own update tool.
head -c 307277 /dev/urandom >"$work/images/uImage"
head -c 921605 /dev/urandom >"$work/images/program.img"
"$build/tools/pkgtool/pkgtool" build -o "$work/board/mnt/usb/Program.bin" \
  --profile "$profile" --inner-version TKSLV300R006B21 --pub-version B3229P31 --board NVR-9 \
  --kernel "$work/images/uImage" --program "$work/images/program.img" "${offsets[@]}" \
  --update-tool "$tool"
"$build/tools/pkgtool/pkgtool" inspect --profile "$profile" "$work/board/mnt/usb/Program.bin"

printf 'PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n' >"$work/board/program/.version"
printf 'NVR-9\n' >"$work/board_type"
kernel_sum=$(md5sum <"$work/images/uImage" | cut -d' ' -f1)
program_sum=$(md5sum <"$work/images/program.img" | cut -d' ' -f1)

cat >"$work/demo.sh" <<SCRIPT
# The bytes of SIZE at OFFSET of DEVICE (offsets are whole 4 KiB blocks).
bytes_at() { dd if="\$1" bs=4096 skip=\$((\$2 / 4096)) 2>/dev/null | head -c "\$3" | md5sum | cut -d' ' -f1; }
show() {
  echo "  kernel  ($kernel_at): \$(bytes_at $kernel_at 307277)   image: $kernel_sum"
  echo "  program ($program_at): \$(bytes_at $program_at 921605)   image: $program_sum"
}
echo "== flash before the update"; show
echo "== $storage board, profile $profile: update -local /mnt/usb all"
# Standard error with the console, so that the messages of the commands it runs
# (killall, mount) stand where they were printed.
/usr/bin/update -local /mnt/usb all 2>&1; status=\$?
echo
echo "== exit status \$status; flash after the update"; show
echo "== update log (/var/runtime/log/update.log)"; cat /var/runtime/log/update.log
# The log's last message has no line end of its own.
echo
echo "== signals sent to process 1: \$(grep -c SIGTERM /.board/signals.log 2>/dev/null || echo 0) x SIGTERM"
exit \$status
SCRIPT

board/vm/run --root "$build/board/template" --root "$work/board" --fact "board_type=$work/board_type" \
  --bin "$tool:/usr/bin/update" --storage "$storage" --timeout 600 --script "$work/demo.sh"
