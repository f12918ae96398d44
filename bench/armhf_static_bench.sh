#!/usr/bin/env bash
# The static board build of the update tool against the dynamic one, in the same
# run: the stripped size of each (with the part of each library in the static
# one, from its link map) and the speed of a check-only run
# ("update -local /mnt/usb all -check") of a signed package on the ARM VM board.
#
#   bash bench/armhf_static_bench.sh [WORK_DIR] [PROGRAM_MIB] [RUNS]
#
# WORK_DIR (default build/armhf-bench) receives both builds (update only) and the
# two board roots: the static build on a root without /lib, the dynamic one on a
# root with the sysroot's libraries. The package: a PROGRAM_MIB (default 24) MiB
# program image and a 2 MiB kernel of random bytes, signed with a fresh RSA key
# whose "/.pub_key" is on the board, so the check runs the CRC and the signature.
# Each side is the best of RUNS (default 3) checks on one boot of the board,
# timed on the board with /proc/uptime (10 ms); both include the same fixed
# pauses of the tool (the one-second watch polls). Needs the host build's pkgtool
# (build/tools/pkgtool/pkgtool) and the ARM VM board (board/vm-arm/setup).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/armhf-bench}
program_mib=${2:-24}
runs=${3:-3}
mkdir -p "$work"
work=$(cd "$work" && pwd)
pkgtool=${PKGTOOL:-$here/build/tools/pkgtool/pkgtool}
[[ -x $pkgtool ]] || { echo "missing $pkgtool (build the host target pkgtool first)" >&2; exit 2; }

for link in static dynamic; do
  ARMHF_LINK=$link ARMHF_UNIT_TESTS=0 "$here/scripts/armhf/build" "$work/$link" >"$work/$link.build.log" 2>&1 || {
    tail -n 30 "$work/$link.build.log" >&2
    exit 1
  }
done

echo "== size (stripped)"
static_size=$(stat -c %s "$work/static/update.stripped")
dynamic_size=$(stat -c %s "$work/dynamic/update.stripped")
printf '  static   %9d bytes (%.2f MiB)\n' "$static_size" "$(awk -v n="$static_size" 'BEGIN { print n / 1048576 }')"
printf '  dynamic  %9d bytes (%.2f MiB), and its shared libraries on the board\n' "$dynamic_size" \
  "$(awk -v n="$dynamic_size" 'BEGIN { print n / 1048576 }')"
echo "== the static build's parts (allocated input sections of its link map)"
python3 - "$work/static/update.map" <<'PY'
import collections, re, sys
body = open(sys.argv[1]).read().split('Linker script and memory map', 1)[1]
skip = re.compile(r'^\.(bss|tbss|debug|comment|ARM\.attributes|stab|gnu\.warning|note\.gnu\.gold)')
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
    group = {'libcurl.a': 'curl', 'libssl.a': 'OpenSSL (libssl)', 'libcrypto.a': 'OpenSSL (libcrypto)',
             'libc.a': 'C library', 'libstdc++.a': 'C++ library', 'libz.a': 'zlib', 'libmxml.a': 'Mini-XML',
             'libisal.a': 'ISA-L'}.get(lib, 'the tool' if lib.startswith('libupdate_') or lib.endswith('.o') and 'crt' not in lib else 'run-time rest')
    sizes[group] += int(size, 16)
total = sum(sizes.values())
for group, n in sizes.most_common():
    print(f'  {group:22s} {n:9d} bytes  {100.0 * n / total:5.1f} %')
print(f'  {"total":22s} {total:9d} bytes')
PY

# The board roots, the package and its key.
"$here/board/vm-arm/make-root" --update "$work/static/update" "$work/root-static"
"$here/board/vm-arm/make-root" --update "$work/dynamic/update" "$work/root-dynamic"
pkg=$work/pkg
rm -rf "$pkg"
mkdir -p "$pkg/usb"
head -c $((program_mib * 1024 * 1024 + 100)) /dev/urandom >"$pkg/program.img"
head -c $((2 * 1024 * 1024 + 1234)) /dev/urandom >"$pkg/uImage"
openssl genrsa -out "$pkg/key.pem" 2048 2>/dev/null
"$pkgtool" build -o "$pkg/usb/Program.bin" --inner-version TKSLV300R005B02 --pub-version B3229P40 \
  --board NVR-BENCH --kernel "$pkg/uImage" --program "$pkg/program.img" --sign "$pkg/key.pem" >/dev/null
"$pkgtool" pubkey --key "$pkg/key.pem" -o "$pkg/pub_key"
rm -f "$pkg/program.img" "$pkg/uImage"
printf 'NVR-BENCH\n' >"$pkg/board_type"
printf 'PUB:B3229P30\nINN:TKSLV300R005B01\nBUILD:2024-12-31 10:00:00\n' >"$pkg/version"
cat >"$pkg/job.sh" <<JOB
best=
i=0
while [ \$i -lt $runs ]; do
  rm -rf /tmp/memupdate /tmp/busybox /tmp/update_rate.log
  read start _ </proc/uptime
  /usr/bin/update -local /mnt/usb all -check >/dev/null 2>&1 || { echo "check failed"; exit 1; }
  read end _ </proc/uptime
  t=\$(awk -v a=\$start -v b=\$end 'BEGIN { printf "%.2f", b - a }')
  echo "run \$i: \$t s"
  best=\$(awk -v a="\$best" -v b=\$t 'BEGIN { print (a == "" || b < a) ? b : a }')
  i=\$((i + 1))
done
echo "best \$best"
JOB

echo "== check of a signed ${program_mib} MiB package on the ARM VM board (best of $runs)"
declare -A best=()
for link in static dynamic; do
  out=$("$here/board/vm-arm/run" --root "$work/root-$link" --file "$pkg/usb:/mnt/usb" --file "$pkg/pub_key:/.pub_key" \
    --file "$pkg/version:/program/.version" --fact "board_type=$pkg/board_type" --timeout 900 --script "$pkg/job.sh")
  best[$link]=$(sed -n 's/^best //p' <<<"$out")
  [ -n "${best[$link]}" ] || { echo "$out" >&2; exit 1; }
  echo "  $link: ${best[$link]} s ($(grep -c '^run ' <<<"$out") runs: $(sed -n 's/^run [0-9]*: //p' <<<"$out" | tr '\n' ' '))"
done
awk -v s="${best[static]}" -v d="${best[dynamic]}" -v a="$static_size" -v b="$dynamic_size" 'BEGIN {
  printf "== ratios static / dynamic: check time %.3f, stripped size %.1f\n", s / d, a / b }'
