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
# The board is the NAND one of this build's profile, or with --storage the NOR,
# eMMC or disk-named NOR board with the build of the tool for that kind
# (BUILD/storage/KIND/update, cmake/storage_builds.cmake) installed on it.
#
# It uses an existing build (BUILD_DIR, default build/: targets update, pkgtool and
# board_template, and update_KIND for --storage KIND) and a prepared VM
# (board/vm/setup), and writes nothing outside the report folder.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/rehearse.sh PACKAGE [options] [-- UPDATE WORDS]
  --board-type T          the board's /proc/board_type (default: none, "Unknown")
  --uboot-revision R      the board's /proc/uboot_rev (default: none, "Unknown")
  --version-file FILE     the board's /program/.version (default: none)
  --pub-key FILE          the board's /.pub_key (its key text or a PEM key; default: none)
  --profile N, --layout N must be the build's (the simulated board runs this build)
  --storage KIND          nand (default), nor, emmc or disk: the board of that kind,
                          running the build of the tool for it (BUILD/storage/KIND)
  --bad-block MTD:BLOCK   erase block BLOCK of /dev/mtdMTD (1 to 7) is bad; repeatable
                          (the NAND board)
  --out FOLDER            the report folder (default: rehearsal-<time> here); must not
                          exist or be empty
UPDATE WORDS: the update tool's words, default "-local /mnt/usb all"; the package is
put at DIR/Program.bin on the board for "-local DIR".
Exit status: that of the update on the board; 2 for bad usage or input (an option,
a file that cannot be read, a report folder that cannot be made or written), 3 when
the simulated board could not run or its results could not be read.
USAGE
}

fail() {
  echo "rehearse.sh: $*" >&2
  exit 2
}
# Where it is, on standard error.
say() { echo "rehearse.sh: $*" >&2; }
# A command that fails unexpectedly ends the run with the status of its stage: 2
# while the input is read, 3 once the board is being prepared.
failure_status=2
trap 'status=$?; echo "rehearse.sh: failed (status $status) at line $LINENO: $BASH_COMMAND" >&2; exit $failure_status' ERR

root_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root_dir/build}
pkgtool=$build/tools/pkgtool/pkgtool
update=$build/update
template=$build/board/template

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
storage=nand
words=()
while [ $# -gt 0 ]; do
  case $1 in
  -h | --help)
    usage
    exit 0
    ;;
  --storage=*)
    storage=${1#--storage=}
    ;;
  --board-type | --uboot-revision | --version-file | --pub-key | --profile | --layout | --bad-block | --out | --storage)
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
    --storage) storage=$2 ;;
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
# The board of the storage kind: its flash layout on the VM, and the tool's build
# with that kind's profile and layout (the kinds of cmake/storage_builds.cmake).
if [ "$storage" = nand ]; then
  layout_file=$root_dir/board/vm/flash-layout
  [ -f "$build/CMakeCache.txt" ] || fail "$build is not a build folder (BUILD_DIR)"
  build_profile=$(sed -n 's/^UPDATE_PROFILE_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
  build_layout=$(sed -n 's/^UPDATE_LAYOUT_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
  tool_target=update
else
  kinds=$(sed -n 's/^set(UPDATE_STORAGE_KINDS \(.*\))$/\1/p' "$root_dir/cmake/storage_builds.cmake")
  entry=$(tr ' ' '\n' <<<"$kinds" | grep "^$storage:" || true)
  [ -n "$entry" ] || fail "unknown storage $storage (nand, $(tr ' ' '\n' <<<"$kinds" | cut -d: -f1 | paste -sd, - | sed 's/,/, /g'))"
  IFS=: read -r _ build_profile build_layout <<<"$entry"
  layout_file=$root_dir/board/vm/flash-layout-$storage
  update=$build/storage/$storage/update
  tool_target=update_$storage
fi
# The options are refused before anything of the build is looked for: they need
# only the profile and layout the board's build has.
for pair in "profile:$profile:$build_profile" "layout:$layout:$build_layout"; do
  IFS=: read -r what given built <<<"$pair"
  [ -z "$given" ] || [[ $given =~ ^[0-9]+$ ]] || fail "--$what takes a number, not \"$given\""
  [ -z "$given" ] || [ "$given" -eq "$built" ] ||
    fail "--$what $given: the simulated board runs this build, $what $built"
done

[ "$storage" = nand ] || [ ${#bad_blocks[@]} = 0 ] || fail "--bad-block: only the NAND board has bad blocks"

for tool in "$pkgtool" "$update"; do
  [ -x "$tool" ] || fail "$tool is not built (cmake --build ${build} --target $tool_target pkgtool board_template)"
done
[ -d "$template" ] || fail "$template is not built (cmake --build ${build} --target board_template)"

# Bad blocks as chip erase blocks of the VM (board/vm/flash-layout).
erase_size=$(($(awk '$1 == "chip-erase-size" { print $2 }' "$layout_file")))
[ "$erase_size" -gt 0 ] || erase_size=512  # the eMMC disk's blocks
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
mkdir -p -- "$out" 2>/dev/null || fail "cannot make the report folder $out"
out=$(cd -- "$out" && pwd)
work=$out/work
mkdir -p "$work/root$board_dir" "$work/root/program" "$work/share" "$work/tmp" 2>/dev/null ||
  fail "cannot write in the report folder $out"
export TMPDIR=$work/tmp
trap 'rm -rf "$work"' EXIT

# The prediction, with the same facts.
check=("$pkgtool" check "$package" --json --html "$out/check.html" --profile "$build_profile" --layout "$build_layout")
[ $has_board_type = 0 ] || check+=(--board-type "$board_type")
[ $has_revision = 0 ] || check+=(--uboot-revision "$revision")
[ -z "$version_file" ] || check+=(--version-file "$version_file")
[ -z "$pub_key" ] || check+=(--pub-key "$pub_key")
predicted=0
"${check[@]}" -- "${check_words[@]+"${check_words[@]}"}" >"$out/prediction.json" 2>"$work/check.err" || predicted=$?
if [ $predicted = 2 ]; then
  cat "$work/check.err" >&2
  exit 2
fi
say "pkgtool check predicts exit status $predicted"

# The board: its root folder and facts.
failure_status=3
cp "$package" "$work/root$board_dir/Program.bin"
if [ "$storage" != nand ]; then
  # The installed tool is the build for this kind of board.
  mkdir -p "$work/root/usr/bin"
  cp "$update" "$work/root/usr/bin/update"
fi
[ -z "$version_file" ] || cp "$version_file" "$work/root/program/.version"
[ -z "$pub_key" ] || "$pkgtool" pubkey --key "$pub_key" -o "$work/root/.pub_key" 2>"$work/pubkey.err" || {
  cat "$work/pubkey.err" >&2
  exit 2
}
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
# The board's partitions: device, name, offset, size, erase size (for the disk-named
# NOR board the devices of its profile, the "node" lines of its layout).
declare -A node_of=()
while read -r key device number; do
  [ "$key" = node ] && node_of[$number]=$device
done <"$layout_file"
while read -r number name offset size; do
  [[ $number =~ ^[0-9]+$ ]] || continue
  if [ "$storage" = emmc ]; then
    device=/dev/mmcblk0p$number
  else
    device=${node_of[$number]:-/dev/mtd$number}
  fi
  echo "$device $name $((offset)) $((size)) $erase_size"
done <"$layout_file" >"$work/share/partitions.list"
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
stage() { echo "\$*" >>\$share/stage; }
hash_partitions() {
  while read -r device rest; do
    \$bb md5sum <\$device | \$bb cut -d' ' -f1 >\$share/\$1.\${device##*/}
  done <\$share/partitions.list
}
stage "the board is up; hashing its partitions"
hash_partitions before
stage "running update $quoted_words"
start=\$(\$bb cut -d' ' -f1 /proc/uptime)
/usr/bin/update $quoted_words >\$share/console.txt 2>&1
echo \$? >\$share/status
end=\$(\$bb cut -d' ' -f1 /proc/uptime)
stage "the update ended with status \$(cat \$share/status); reading the partitions back"
echo "\$start \$end" >\$share/uptime
cp /var/runtime/log/update.log \$share/update.log 2>/dev/null || : >\$share/update.log
hash_partitions after
while read -r device length; do
  [ "\$length" -gt 0 ] || continue
  name=\${device##*/}
  : >\$share/readback.\$name
  if [ $storage != nand ]; then
    # NOR and eMMC: the partition's bytes as they are.
    \$bb dd if=\$device bs=4096 count=\$(((length + 4095) / 4096)) 2>/dev/null >\$share/readback.\$name
    continue
  fi
  # Read back as the NAND writer wrote: good blocks in order, bad ones skipped.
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
stage "done"
SCRIPT

run=("$root_dir/board/vm/run" --root "$template" --root "$work/root" --share "$work/share" --work "$work/vm"
  --storage "$storage" --timeout 900 --script "$work/board.sh")
run+=("${facts[@]+"${facts[@]}"}")
[ -z "$bad_list" ] || run+=(--bad-blocks "$bad_list")
started=$(date +%s.%N)
say "starting the simulated $storage board (QEMU)"
"${run[@]}" >"$work/vm.out" 2>"$work/vm.err" &
vm=$!
# While the board runs: each of its stages as it reaches it, and the time.
shown=0
seconds=0
while kill -0 "$vm" 2>/dev/null; do
  sleep 1
  seconds=$((seconds + 1))
  lines=0
  [ ! -f "$work/share/stage" ] || lines=$(wc -l <"$work/share/stage")
  if [ "$lines" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${lines}p" "$work/share/stage" | while IFS= read -r line; do say "board, ${seconds} s: $line"; done
    shown=$lines
  elif [ $((seconds % 15)) = 0 ]; then
    last="starting"
    [ ! -s "$work/share/stage" ] || last=$(tail -n 1 "$work/share/stage")
    say "board, ${seconds} s: $last"
  fi
done
vm_status=0
wait "$vm" || vm_status=$?
if [ "$vm_status" != 0 ] || [ ! -s "$work/share/status" ]; then
  echo "rehearse.sh: the simulated board did not run the update:" >&2
  tail -n 20 "$work/vm.err" >&2
  exit 3
fi
finished=$(date +%s.%N)
say "writing the report"

# The report folder.
share=$work/share
cp "$share/console.txt" "$share/update.log" "$out/"
status=$(cat "$share/status")
if grep -q '"after_decryption": true' "$out/prediction.json"; then
  # The board writes the decrypted components: compare with a copy decrypted the same way.
  cp "$package" "$work/plain.bin"
  "$pkgtool" decrypt --tool "$update" --profile "$build_profile" --key-file "$work/keyfac" "$work/plain.bin" >/dev/null
  plain=$work/plain.bin
else
  plain=$package
fi
REHEARSAL_BOARD="$storage storage, profile $build_profile, layout $build_layout" python3 - "$out" "$share" "$plain" "$status" "$predicted" "$started" "$finished" "$package" "${words[*]}" <<'PY'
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
for line in read("partitions.list").splitlines():
    device, name, offset, size, erase = line.split()
    partitions.append((device, name, int(size), int(erase)))
entries = {p["device"]: p for p in prediction["partitions"]}
# Only the writes the board's writer makes: an empty component writes nothing and a
# refused one nothing either.
predicted_devices = [w["device"] for w in prediction["writes"] if w["action"] == "write"]
data = open(plain, "rb").read()
tsv = ["title\tRehearsal on the simulated board: " + os.path.basename(package), "status\t" + status,
       "check\t" + ("1" if prediction["check_only"] else "0")]
def fact(name, value):
    tsv.append("fact\t%s\t%s" % (name, str(value).replace("\t", " ").replace("\n", " ")))
fact("package", package)
fact("board", os.environ.get("REHEARSAL_BOARD", ""))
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
for device, name, size, erase in partitions:
    dev = device.rsplit("/", 1)[1]
    before, after = read("before." + dev), read("after." + dev)
    blocks = bad.get(dev, [])
    tsv.append("partition\t%s\t%s\t%d\t%d\t%s" % (device, name, size, erase, ",".join(map(str, blocks)) or "-"))
    entry = entries.get(device)
    readback = "-"
    length = 0
    if entry and (before != after or device in predicted_devices):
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
        tsv.append("region\t%s\t%s\t0\t%d\t%s\t%s" % (device, entry["component"], length, state, note))
    rows.append("%s\t%s\t%d\t%s\t%s\t%s\t%d\t%s" % (device, name, size, before, after,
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
