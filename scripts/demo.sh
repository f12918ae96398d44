#!/usr/bin/env bash
# Demo: a full two-stage update of the simulated NAND board (a QEMU virtual
# machine with the kernel's own MTD flash) from a sample package made with the
# package tool. Shows the flash before and after, the console and the update log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build-demo}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DUPDATE_BUILD_TESTS=ON -DUPDATE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target update pkgtool board_template
board/vm/setup

work=$(mktemp -d "${TMPDIR:-/tmp}/update-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/images" "$work/board/mnt/usb" "$work/board/program"

# Sample images and the package: kernel, program, and this build as the package's
# own update tool.
head -c 307277 /dev/urandom >"$work/images/uImage"
head -c 921605 /dev/urandom >"$work/images/program.img"
"$build/tools/pkgtool/pkgtool" build -o "$work/board/mnt/usb/Program.bin" \
  --inner-version TKSLV300R006B21 --pub-version B3229P31 --board NVR-9 \
  --kernel "$work/images/uImage" --program "$work/images/program.img" \
  --update-tool "$build/update"
"$build/tools/pkgtool/pkgtool" inspect "$work/board/mnt/usb/Program.bin"

printf 'PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n' >"$work/board/program/.version"
printf 'NVR-9\n' >"$work/board_type"
kernel_sum=$(md5sum <"$work/images/uImage" | cut -d' ' -f1)
program_sum=$(md5sum <"$work/images/program.img" | cut -d' ' -f1)

cat >"$work/demo.sh" <<SCRIPT
show() {
  echo "  kernel  partition (/dev/mtd4): \$(head -c 307277 /dev/mtd4 | md5sum | cut -d' ' -f1)   image: $kernel_sum"
  echo "  program partition (/dev/mtd5): \$(head -c 921605 /dev/mtd5 | md5sum | cut -d' ' -f1)   image: $program_sum"
}
echo "== flash before the update"; show
echo "== update -local /mnt/usb all"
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
  --timeout 600 --script "$work/demo.sh"
