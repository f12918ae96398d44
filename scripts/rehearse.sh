#!/usr/bin/env bash
# Rehearses an update of a package on the simulated board (tier 2, a QEMU virtual
# machine with the kernel's own MTD flash): the board gets the facts given (board
# type, boot loader revision, version file, "/.pub_key", bad blocks), the real
# update tool of this build runs the real update, and a report folder tells what
# happened: the console and update log of both passes, the exit status and its
# meaning beside the one "pkgtool check" predicted, each partition's bytes before
# and after and whether what was written reads back equal to the package's
# component, the time, and report.html with the flash map.
#
# It uses an existing build (BUILD_DIR, default build/: targets update, pkgtool and
# board_template) and a prepared VM (board/vm/setup), and writes nothing outside
# the report folder.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/rehearse.sh PACKAGE [options] [-- UPDATE WORDS]
  --board-type T          the board's /proc/board_type (default: none, "Unknown")
  --uboot-revision R      the board's /proc/uboot_rev (default: none, "Unknown")
  --version-file FILE     the board's /program/.version (default: none)
  --pub-key FILE          the board's /.pub_key (its key text or a PEM key; default: none)
  --profile N, --layout N must be the build's (the simulated board runs this build)
  --bad-block MTD:BLOCK   erase block BLOCK of /dev/mtdMTD (1 to 7) is bad; repeatable
  --out FOLDER            the report folder (default: rehearsal-<time> here); must not
                          exist or be empty
UPDATE WORDS: the update tool's words, default "-local /mnt/usb all"; the package is
put at DIR/Program.bin on the board for "-local DIR".
Exit status: that of the update on the board; 2 for bad usage or input, 3 when the
simulated board could not run.
USAGE
}

fail() {
  echo "rehearse.sh: $*" >&2
  exit 2
}

root_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root_dir/build}
pkgtool=$build/tools/pkgtool/pkgtool
update=$build/update
template=$build/board/template
layout_file=$root_dir/board/vm/flash-layout

package=""
out=""
board_type=""
has_board_type=0
revision=""
has_revision=0
version_file=""
pub_key=""
profile=""
layout=""
bad_blocks=()
words=()
while [ $# -gt 0 ]; do
  case $1 in
  -h | --help)
    usage
    exit 0
    ;;
  --board-type | --uboot-revision | --version-file | --pub-key | --profile | --layout | --bad-block | --out)
    [ $# -ge 2 ] || fail "option $1 needs a value"
    case $1 in
    --board-type) board_type=$2 has_board_type=1 ;;
    --uboot-revision) revision=$2 has_revision=1 ;;
    --version-file) version_file=$2 ;;
    --pub-key) pub_key=$2 ;;
    --profile) profile=$2 ;;
    --layout) layout=$2 ;;
    --bad-block) bad_blocks+=("$2") ;;
    --out) out=$2 ;;
    esac
    shift 2
    continue
    ;;
  --)
    shift
    words=("$@")
    break
    ;;
  -*) fail "unknown option $1 (see --help)" ;;
  *)
    [ -z "$package" ] || fail "give exactly one package (also \"$1\")"
    package=$1
    ;;
  esac
  shift
done

[ -n "$package" ] || fail "give the package (see --help)"
[ -f "$package" ] && [ -r "$package" ] || fail "cannot read the package $package"
[ -z "$version_file" ] || { [ -f "$version_file" ] && [ -r "$version_file" ]; } ||
  fail "cannot read the version file $version_file"
[ -z "$pub_key" ] || { [ -f "$pub_key" ] && [ -r "$pub_key" ]; } || fail "cannot read the public key $pub_key"
for tool in "$pkgtool" "$update"; do
  [ -x "$tool" ] || fail "$tool is not built (cmake --build ${build} --target update pkgtool board_template)"
done
[ -d "$template" ] || fail "$template is not built (cmake --build ${build} --target board_template)"

build_profile=$(sed -n 's/^UPDATE_PROFILE_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
build_layout=$(sed -n 's/^UPDATE_LAYOUT_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
for pair in "profile:$profile:$build_profile" "layout:$layout:$build_layout"; do
  IFS=: read -r what given built <<<"$pair"
  [ -z "$given" ] || [[ $given =~ ^[0-9]+$ ]] || fail "--$what takes a number, not \"$given\""
  [ -z "$given" ] || [ "$given" -eq "$built" ] ||
    fail "--$what $given: the simulated board runs this build, $what $built"
done

# Bad blocks as chip erase blocks of the VM (board/vm/flash-layout).
erase_size=$(($(awk '$1 == "chip-erase-size" { print $2 }' "$layout_file")))
chip_blocks=()
given_bad=()
for spec in "${bad_blocks[@]+"${bad_blocks[@]}"}"; do
  [[ $spec =~ ^([1-7]):([0-9]+)$ ]] || fail "--bad-block takes MTD:BLOCK with MTD from 1 to 7, not \"$spec\""
  mtd=${BASH_REMATCH[1]} block=${BASH_REMATCH[2]}
  read -r offset size < <(awk -v m="$mtd" '$1 == m { print $3, $4 }' "$layout_file")
  [ $((block)) -lt $((size / erase_size)) ] || fail "--bad-block $spec: /dev/mtd$mtd has $((size / erase_size)) blocks"
  chip_blocks+=($((offset / erase_size + block)))
  given_bad+=("mtd$mtd $block")
done

[ ${#words[@]} -gt 0 ] || words=(-local /mnt/usb all)
[ "${words[0]}" = "-local" ] && [ ${#words[@]} -ge 2 ] || fail "only local updates are rehearsed: -local DIR WORDS..."
board_dir=${words[1]%/}
[[ $board_dir == /* ]] && [[ $board_dir != *..* ]] || fail "-local takes an absolute folder of the board, not \"${words[1]}\""
check_words=("${words[@]:2}")

if [ -z "$out" ]; then
  out=rehearsal-$(date -u +%Y%m%d-%H%M%S)
fi
if [ -e "$out" ]; then
  [ -d "$out" ] && [ -z "$(ls -A "$out")" ] || fail "the report folder $out exists and is not empty"
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/work
mkdir -p "$work/root$board_dir" "$work/root/program" "$work/share" "$work/tmp"
export TMPDIR=$work/tmp
trap 'rm -rf "$work"' EXIT

# The prediction, with the same facts.
check=("$pkgtool" check "$package" --json --html "$out/check.html")
[ $has_board_type = 0 ] || check+=(--board-type "$board_type")
[ $has_revision = 0 ] || check+=(--uboot-revision "$revision")
[ -z "$version_file" ] || check+=(--version-file "$version_file")
[ -z "$pub_key" ] || check+=(--pub-key "$pub_key")
set +e
"${check[@]}" -- "${check_words[@]+"${check_words[@]}"}" >"$out/prediction.json" 2>"$work/check.err"
predicted=$?
set -e
if [ $predicted = 2 ]; then
  cat "$work/check.err" >&2
  exit 2
fi

# The board: its root folder and facts.
cp "$package" "$work/root$board_dir/Program.bin"
[ -z "$version_file" ] || cp "$version_file" "$work/root/program/.version"
[ -z "$pub_key" ] || "$pkgtool" pubkey --key "$pub_key" -o "$work/root/.pub_key"
facts=()
if [ $has_board_type = 1 ]; then
  printf '%s\n' "$board_type" >"$work/board_type"
  facts+=(--fact "board_type=$work/board_type")
fi
if [ $has_revision = 1 ]; then
  printf '%s\n' "$revision" >"$work/uboot_rev"
  facts+=(--fact "uboot_rev=$work/uboot_rev")
fi
bad_list=$(
  IFS=,
  echo "${chip_blocks[*]+"${chip_blocks[*]}"}"
)

# The bad blocks asked for are on the map whether or not the read-back meets them.
printf '%s\n' "${given_bad[@]+"${given_bad[@]}"}" | grep . >"$work/share/bad_blocks" || :
# What to read back: every component partition, as far as its entry reaches.
python3 - "$out/prediction.json" >"$work/share/readback.list" <<'PY'
import json, sys
for p in json.load(open(sys.argv[1]))["partitions"]:
    print(p["device"], p["entry_length"])
PY

quoted_words=$(printf "'%s' " "${words[@]//\'/\'\\\'\'}")
cat >"$work/board.sh" <<SCRIPT
share=/vm/share
bb=/vm/bin/busybox
cat /proc/mtd >\$share/proc_mtd.txt
for n in 1 2 3 4 5 6 7; do \$bb md5sum </dev/mtd\$n | \$bb cut -d' ' -f1 >\$share/before.mtd\$n; done
start=\$(\$bb cut -d' ' -f1 /proc/uptime)
/usr/bin/update $quoted_words >\$share/console.txt 2>&1
echo \$? >\$share/status
end=\$(\$bb cut -d' ' -f1 /proc/uptime)
echo "\$start \$end" >\$share/uptime
cp /var/runtime/log/update.log \$share/update.log 2>/dev/null || : >\$share/update.log
for n in 1 2 3 4 5 6 7; do \$bb md5sum </dev/mtd\$n | \$bb cut -d' ' -f1 >\$share/after.mtd\$n; done
# Read back as the NAND writer wrote: good blocks in order, bad ones skipped.
while read -r device length; do
  [ "\$length" -gt 0 ] || continue
  name=\${device##*/}
  : >\$share/readback.\$name
  block=0
  while [ "\$(\$bb wc -c <\$share/readback.\$name)" -lt "\$length" ]; do
    bad=\$(/vm/bin/vm-mtd isbad \$device \$((block * $erase_size)))
    case \$bad in
    0) \$bb dd if=\$device bs=$erase_size skip=\$block count=1 2>/dev/null >>\$share/readback.\$name ;;
    1) \$bb grep -qx "\$name \$block" \$share/bad_blocks || echo "\$name \$block" >>\$share/bad_blocks ;;
    *) break ;;
    esac
    block=\$((block + 1))
  done
done <\$share/readback.list
SCRIPT

run=("$root_dir/board/vm/run" --root "$template" --root "$work/root" --share "$work/share" --work "$work/vm"
  --timeout 900 --script "$work/board.sh")
run+=("${facts[@]+"${facts[@]}"}")
[ -z "$bad_list" ] || run+=(--bad-blocks "$bad_list")
started=$(date +%s.%N)
if ! "${run[@]}" >"$work/vm.out" 2>"$work/vm.err" || [ ! -s "$work/share/status" ]; then
  echo "rehearse.sh: the simulated board did not run the update:" >&2
  tail -n 20 "$work/vm.err" >&2
  exit 3
fi
finished=$(date +%s.%N)

# The report folder.
share=$work/share
cp "$share/console.txt" "$share/update.log" "$out/"
status=$(cat "$share/status")
if grep -q '"after_decryption": true' "$out/prediction.json"; then
  # The board writes the decrypted components: compare with a copy decrypted the same way.
  cp "$package" "$work/plain.bin"
  "$pkgtool" decrypt --tool "$update" --key-file "$work/keyfac" "$work/plain.bin" >/dev/null
  plain=$work/plain.bin
else
  plain=$package
fi
python3 - "$out" "$share" "$plain" "$status" "$predicted" "$started" "$finished" "$package" "${words[*]}" <<'PY'
import json, os, sys
out, share, plain, status, predicted, started, finished, package, words = sys.argv[1:]
prediction = json.load(open(os.path.join(out, "prediction.json")))
facts = prediction["facts"]
def read(name, default=""):
    try:
        return open(os.path.join(share, name)).read().strip()
    except OSError:
        return default
console = open(os.path.join(out, "console.txt"), errors="replace").read().splitlines()
log = open(os.path.join(out, "update.log"), errors="replace").read().splitlines()
marker = "Start update process: "
with open(os.path.join(out, "passes.txt"), "w") as f:
    f.write("# pass, first line in console.txt, first line in update.log, command line\n")
    log_starts = [i + 1 for i, line in enumerate(log) if marker in line]
    for number, (i, line) in enumerate([(i, l) for i, l in enumerate(console) if l.startswith(marker)]):
        f.write("%d\t%d\t%s\t%s\n" % (number + 1, i + 1, log_starts[number] if number < len(log_starts) else "-",
                                      line[len(marker):].strip()))
up_start, up_end = (read("uptime", "0 0").split() + ["0"])[:2]
bad = {}
for line in read("bad_blocks").splitlines():
    name, block = line.split()
    bad.setdefault(name, []).append(int(block))
partitions = []
for line in read("proc_mtd.txt").splitlines()[1:]:
    dev, size, erase, name = line.split(None, 3)
    dev = dev.rstrip(":")
    n = int(dev[3:])
    if 1 <= n <= 7:
        partitions.append((dev, name.strip('"'), int(size, 16), int(erase, 16)))
entries = {p["device"]: p for p in prediction["partitions"]}
predicted_devices = [w["device"] for w in prediction["writes"]]
data = open(plain, "rb").read()
tsv = ["title\tRehearsal on the simulated board: " + os.path.basename(package), "status\t" + status,
       "check\t" + ("1" if prediction["check_only"] else "0")]
def fact(name, value):
    tsv.append("fact\t%s\t%s" % (name, str(value).replace("\t", " ").replace("\n", " ")))
fact("package", package)
fact("board type", facts["board_type"] if facts["board_type"] is not None else "(none)")
fact("boot loader revision", facts["uboot_revision"] if facts["uboot_revision"] is not None else "(none)")
fact("version file", facts["version_file"] or "(none)")
fact("public key", facts["pub_key"] or "(none)")
fact("request", "update " + words)
fact("pkgtool check predicted", "exit status %s: %s" % (predicted, prediction["meaning"]))
fact("board and prediction", "agree" if str(predicted) == status else "DIFFER")
fact("time of the update on the board", "%.1f s" % (float(up_end) - float(up_start)))
fact("time of the whole rehearsal", "%.1f s" % (float(finished) - float(started)))
rows = ["# device\tname\tsize\tmd5 before\tmd5 after\tchanged\twritten length\treads back"]
for dev, name, size, erase in partitions:
    before, after = read("before." + dev), read("after." + dev)
    blocks = bad.get(dev, [])
    tsv.append("partition\t/dev/%s\t%s\t%d\t%d\t%s" % (dev, name, size, erase, ",".join(map(str, blocks)) or "-"))
    entry = entries.get("/dev/" + dev)
    readback = "-"
    length = 0
    if entry and (before != after or "/dev/" + dev in predicted_devices):
        length = entry["entry_length"]
        component = data[entry["entry_offset"]:entry["entry_offset"] + length]
        back = b""
        try:
            back = open(os.path.join(share, "readback." + dev), "rb").read()[:length]
        except OSError:
            pass
        if back == component:
            readback = "equal"
        else:
            first = next((i for i in range(min(len(back), len(component))) if back[i] != component[i]),
                         min(len(back), len(component)))
            readback = "differs from byte %d" % first
        state = "written" if readback == "equal" and before != after else "failed"
        note = "reads back equal to entry %d" % entry["entry"] if state == "written" else (
            "not written" if before == after else readback)
        tsv.append("region\t/dev/%s\t%s\t0\t%d\t%s\t%s" % (dev, entry["component"], length, state, note))
    rows.append("/dev/%s\t%s\t%d\t%s\t%s\t%s\t%d\t%s" % (dev, name, size, before, after,
                                                      "yes" if before != after else "no", length, readback))
open(os.path.join(out, "report.tsv"), "w").write("\n".join(tsv) + "\n")
open(os.path.join(out, "partitions.tsv"), "w").write("\n".join(rows) + "\n")
open(os.path.join(out, "time.txt"), "w").write("update on the board: %.1f s\nwhole rehearsal: %.1f s\n" % (
    float(up_end) - float(up_start), float(finished) - float(started)))
PY
"$pkgtool" report "$out" >/dev/null
echo "$status" >"$out/status"
cat "$out/verdict.txt"
echo "report: $out/report.html"
exit "$status"
