#!/usr/bin/env bash
# The board build of the update tool (static, mbed TLS with the ARMv7 SHA-256
# block function of src/crypto/sha256_armv7.S) against the same static build on
# OpenSSL, and against the board build with mbed TLS's own portable C SHA-256
# (mbedtls-c, ARMHF_SHA256=c), in the same run: the stripped size of each (with
# the parts of each build from its link map), and on the ARM VM board, for each,
#   check     the package check of the tool's own code (bench/check_probe: one
#             scan for the CRC and the digest, the signature's recovery and the
#             comparison) of a signed package with a PROGRAM_MIB MiB program
#             image, timed inside the program; beside it the raw SHA-256 speed of
#             the build's crypto library (one thread, in memory)
#   command   "update -local /mnt/usb all -check" of that package, timed on the
#             board with /proc/uptime (10 ms): start-up, relocation to
#             "/tmp/memupdate" and the steps before the check, the check, and the
#             watch's one-second polls, which quantise the end of the run
#   start-up  the same command on a package of 64 KiB (no check to speak of)
#   update    the whole two-stage update "update -local /mnt/full all" of a
#             package that carries that build as its update tool (kernel and
#             program written to the NAND flash; the board's init takes the
#             reboot signals)
#
#   bash bench/armhf_static_bench.sh [WORK_DIR] [PROGRAM_MIB] [RUNS]
#
# WORK_DIR (default build/armhf-bench) receives the three builds (update and
# check_probe) and the two board roots, each without /lib. PROGRAM_MIB defaults
# to 24, RUNS (best of, each on one boot of the board) to 3. The packages'
# images are random bytes, signed with a fresh RSA key whose "/.pub_key" is on
# the board. Needs the host build's pkgtool (build/tools/pkgtool/pkgtool) and
# the ARM VM board (board/vm-arm/setup). The ARM board is emulated (QEMU TCG,
# cortex-a15): see docs/armhf.md for what the ratios do and do not tell.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/armhf-bench}
program_mib=${2:-24}
runs=${3:-3}
mkdir -p "$work"
work=$(cd "$work" && pwd)
pkgtool=${PKGTOOL:-$here/build/tools/pkgtool/pkgtool}
[[ -x $pkgtool ]] || { echo "missing $pkgtool (build the host target pkgtool first)" >&2; exit 2; }
builds=(mbedtls mbedtls-c openssl)

for crypto in "${builds[@]}"; do
  sha256=armv7
  [ "$crypto" = mbedtls-c ] && sha256=c
  {
    ARMHF_CRYPTO=${crypto%-c} ARMHF_SHA256=$sha256 ARMHF_UNIT_TESTS=0 "$here/scripts/armhf/build" "$work/$crypto" &&
      cmake --build "$work/$crypto" --target check_probe
  } >"$work/$crypto.build.log" 2>&1 || {
    tail -n 30 "$work/$crypto.build.log" >&2
    exit 1
  }
done

# The board build in MinSizeRel too, for its size.
ARMHF_BUILD_TYPE=MinSizeRel ARMHF_UNIT_TESTS=0 "$here/scripts/armhf/build" "$work/mbedtls-minsizerel" \
  >"$work/mbedtls-minsizerel.build.log" 2>&1 || {
  tail -n 30 "$work/mbedtls-minsizerel.build.log" >&2
  exit 1
}

echo "== size (stripped; Release unless named)"
declare -A size=()
for crypto in "${builds[@]}" mbedtls-minsizerel; do
  size[$crypto]=$(stat -c %s "$work/$crypto/update.stripped")
  printf '  %-18s %9d bytes (%.2f MiB)\n' "$crypto" "${size[$crypto]}" \
    "$(awk -v n="${size[$crypto]}" 'BEGIN { print n / 1048576 }')"
done
for crypto in "${builds[@]}"; do
  echo "== the $crypto build's parts (allocated input sections of its link map)"
  python3 - "$work/$crypto/update.map" <<'PY'
import collections, re, sys
body = open(sys.argv[1]).read().split('Linker script and memory map', 1)[1]
skip = re.compile(r'^\.(bss|tbss|debug|comment|ARM\.attributes|stab|gnu\.warning|note\.gnu\.gold)')
groups = {'libcurl.a': 'curl', 'libssl.a': 'OpenSSL (libssl)', 'libcrypto.a': 'OpenSSL (libcrypto)',
          'libmbedcrypto.a': 'mbed TLS (crypto)', 'libmbedtls.a': 'mbed TLS (TLS)',
          'libmbedx509.a': 'mbed TLS (X.509)', 'libc.a': 'C library', 'libstdc++.a': 'C++ library',
          'libz.a': 'zlib', 'libmxml.a': 'Mini-XML', 'libisal.a': 'ISA-L'}
sizes = collections.Counter()
out = pending = None
for line in body.splitlines():
    m = re.match(r'^(\S+)', line)
    if m:
        out = m.group(1)
        continue
    m = re.match(r'^ (\.\S+|COMMON)(?:\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*))?$', line)
    if m and m.group(2) is None:
        pending = m.group(1)
        continue
    if m:
        name, addr, size, src = m.groups()
    else:
        m = re.match(r'^\s{10,}(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$', line)
        if not m or pending is None:
            pending = None
            continue
        name, (addr, size, src) = pending, m.groups()
    pending = None
    if out is None or skip.match(out) or skip.match(name) or int(addr, 16) == 0:
        continue
    lib = re.sub(r'\(.*\)$', '', src).rsplit('/', 1)[-1]
    group = groups.get(lib, 'the tool' if lib.startswith('libupdate_') or lib.endswith('.o') and 'crt' not in lib else 'run-time rest')
    sizes[group] += int(size, 16)
total = sum(sizes.values())
for group, n in sizes.most_common():
    print(f'  {group:22s} {n:9d} bytes  {100.0 * n / total:5.1f} %')
print(f'  {"total":22s} {total:9d} bytes')
PY
done

# The packages and their key: the check's package and the start-up's without an
# update tool (the same for both builds), the full update's with each build's.
pkg=$work/pkg
rm -rf "$pkg"
mkdir -p "$pkg/usb" "$pkg/small"
head -c $((program_mib * 1024 * 1024 + 100)) /dev/urandom >"$pkg/program.img"
head -c $((2 * 1024 * 1024 + 1234)) /dev/urandom >"$pkg/uImage"
head -c 65536 /dev/urandom >"$pkg/small.img"
openssl genrsa -out "$pkg/key.pem" 2048 2>/dev/null
versions=(--inner-version TKSLV300R005B02 --pub-version B3229P40 --board NVR-BENCH)
"$pkgtool" build -o "$pkg/usb/Program.bin" "${versions[@]}" --kernel "$pkg/uImage" --program "$pkg/program.img" \
  --sign "$pkg/key.pem" >/dev/null
"$pkgtool" build -o "$pkg/small/Program.bin" "${versions[@]}" --program "$pkg/small.img" --sign "$pkg/key.pem" >/dev/null
for crypto in "${builds[@]}"; do
  mkdir -p "$pkg/full-$crypto"
  "$pkgtool" build -o "$pkg/full-$crypto/Program.bin" "${versions[@]}" --kernel "$pkg/uImage" \
    --program "$pkg/program.img" --update-tool "$work/$crypto/update.stripped" --arch armhf --sign "$pkg/key.pem" \
    >/dev/null
  "$here/board/vm-arm/make-root" --update "$work/$crypto/update" "$work/root-$crypto"
done
"$pkgtool" pubkey --key "$pkg/key.pem" -o "$pkg/pub_key"
rm -f "$pkg/program.img" "$pkg/uImage" "$pkg/small.img"
printf 'NVR-BENCH\n' >"$pkg/board_type"
printf 'PUB:B3229P30\nINN:TKSLV300R005B01\nBUILD:2024-12-31 10:00:00\n' >"$pkg/version"
cat >"$pkg/job.sh" <<JOB
# best NAME COMMAND: the best of $runs runs of COMMAND, in seconds.
best() {
  name=\$1
  shift
  best=
  i=0
  while [ \$i -lt $runs ]; do
    rm -rf /tmp/memupdate /tmp/busybox /tmp/update_rate.log
    read start _ </proc/uptime
    "\$@" >/dev/null 2>&1 || { echo "\$name failed"; exit 1; }
    read end _ </proc/uptime
    t=\$(awk -v a=\$start -v b=\$end 'BEGIN { printf "%.2f", b - a }')
    echo "run \$name \$i: \$t"
    best=\$(awk -v a="\$best" -v b=\$t 'BEGIN { print (a == "" || b < a) ? b : a }')
    i=\$((i + 1))
  done
  echo "best \$name \$best"
}
/usr/bin/check_probe /mnt/usb/Program.bin /.pub_key $runs || { echo "probe failed"; exit 1; }
best command /usr/bin/update -local /mnt/usb all -check
best startup /usr/bin/update -local /mnt/small all -check
rm -rf /tmp/memupdate /tmp/busybox /tmp/update_rate.log
read start _ </proc/uptime
/usr/bin/update -local /mnt/full all >/tmp/full.out 2>&1
status=\$?
read end _ </proc/uptime
grep -q 'update all success!' /tmp/full.out || { tail -n 20 /tmp/full.out; echo "update failed (\$status)"; exit 1; }
echo "best update \$(awk -v a=\$start -v b=\$end 'BEGIN { printf "%.2f", b - a }')"
JOB

echo "== on the ARM VM board (best of $runs; the update once): seconds, SHA-256 in MiB/s"
declare -A figure=()
for crypto in "${builds[@]}"; do
  out=$("$here/board/vm-arm/run" --root "$work/root-$crypto" --file "$pkg/usb:/mnt/usb" --file "$pkg/small:/mnt/small" \
    --file "$pkg/full-$crypto:/mnt/full" --file "$work/$crypto/bench/check_probe:/usr/bin/check_probe" \
    --file "$pkg/pub_key:/.pub_key" --file "$pkg/version:/program/.version" --fact "board_type=$pkg/board_type" \
    --timeout 1800 --script "$pkg/job.sh")
  for name in check sha256; do
    figure[$crypto.$name]=$(sed -n "s/^$name //p" <<<"$out" | head -n1)
  done
  for name in command startup update; do
    figure[$crypto.$name]=$(sed -n "s/^best $name //p" <<<"$out")
  done
  for name in check sha256 command startup update; do
    [ -n "${figure[$crypto.$name]}" ] || { echo "$out" >&2; exit 1; }
  done
  printf '  %-9s check %6.2f  sha256 %6.1f  command %6.2f  start-up %6.2f  update %7.2f  (%s)\n' "$crypto" \
    "${figure[$crypto.check]}" "${figure[$crypto.sha256]}" "${figure[$crypto.command]}" "${figure[$crypto.startup]}" \
    "${figure[$crypto.update]}" "$(sed -n 's/^crypto //p' <<<"$out")"
done
# ratio NAME A B: figure NAME of build A over that of build B.
ratio() { awk -v a="${figure[$2.$1]}" -v b="${figure[$3.$1]}" 'BEGIN { printf "%.3f", a / b }'; }
for pair in "mbedtls openssl" "mbedtls-c openssl" "mbedtls mbedtls-c"; do
  read -r a b <<<"$pair"
  echo "== ratios $a / $b"
  echo "  check $(ratio check $a $b)  (SHA-256 speed $(ratio sha256 $a $b))  command $(ratio command $a $b)" \
    " start-up $(ratio startup $a $b)  update $(ratio update $a $b)  stripped size $(awk -v a="${size[$a]}" \
      -v b="${size[$b]}" 'BEGIN { printf "%.3f", a / b }')"
done
