#!/usr/bin/env bash
# The layer check on small trees: each case builds a tree with a table of three
# subsystems (low, mid, high), changes one thing, and expects the check to pass or
# to fail with a given message.
#
#   tests/scripts/check_layers_test.sh CHECK_SCRIPT C_COMPILER
set -uo pipefail
check=$1
cc=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

make_tree() {
  local tree=$1
  mkdir -p "$tree/cmake" "$tree/src/low" "$tree/src/mid" "$tree/src/high" "$tree/tests/unit/mid" "$tree/build/tests"
  cat >"$tree/cmake/layers.cmake" <<'TABLE'
# low at the bottom
update_add_subsystem(low LINKS Threads::Threads)
update_add_subsystem(mid USES low)
update_add_subsystem(
  high
  USES mid
  LINKS CURL::libcurl)
TABLE
  printf '#pragma once\n' >"$tree/src/low/low.h"
  printf '#include "low/low.h"\n#include <vector>\n' >"$tree/src/mid/mid.cc"
  printf '#include "mid/mid.h"\n#include "low/low.h"\n#include "build_config.h"\n' >"$tree/src/high/high.cc"
  printf '#include "high/high.h"\n#include "mid/mid.h"\n' >"$tree/src/main.cc"
  printf '#include "mid/mid.h"\n#include "support/fake.h"\n#include "unit/mid/helper.h"\n' \
    >"$tree/tests/unit/mid/mid_test.cc"
}

# A unit-test executable of SUBSYSTEM that needs libcurl.
curl_unit_test() {
  printf 'int main(void) { return 0; }\n' | "$cc" -x c - -Wl,--no-as-needed -lcurl -o "$1/build/tests/unit_$2"
}

# case name | change to the tree | expected message ("" = passes). In the clean
# tree high includes low, which it reaches through mid.
cases=(
  'clean tree|:|'
  'include of a higher layer|echo "#include \"high/high.h\"" >>src/low/low.h|low includes high, which is not below it'
  'higher layer included by a unit test|echo "#include \"high/high.h\"" >>tests/unit/mid/mid_test.cc|tests/unit/mid/mid_test.cc:4: mid includes high'
  'use of a subsystem declared later|sed -i "s/update_add_subsystem(mid USES low)/update_add_subsystem(mid USES low high)/" cmake/layers.cmake|mid uses high, which is not declared below it'
  'folder outside the table|mkdir src/extra; echo "#include \"low/low.h\"" >src/extra/extra.cc|folder extra is no subsystem'
  'unit tests of a folder outside the table|mkdir tests/unit/extra; touch tests/unit/extra/extra_test.cc|folder extra is no subsystem'
  'unit test that needs a library of a higher layer|curl_unit_test . mid|unit_mid needs libcurl'
  'unit test that needs a library of its own layer|curl_unit_test . high|'
  'namespace of another folder|printf "namespace low {\\nint Value();\\n}  // namespace low\\n" >src/mid/value.h|src/mid/value.h:1: namespace low is not its folder mid'
  'nested namespace of another folder|printf "namespace high::detail {\\nint Value();\\n}\\n" >src/mid/value.h|namespace high is not its folder mid'
  'namespace of its folder and an unnamed one|printf "namespace mid::detail {\\nint Value();\\n}\\nnamespace {\\nint x;\\n}\\n" >src/mid/value.cc|'
  'forward declarations of another folder|printf "namespace low {\\nstruct Request;\\nclass Table;\\n}\\nnamespace low { struct Row; }\\nnamespace mid {\\n}\\n" >src/mid/value.h|'
  'forward declaration beside a definition|printf "namespace low {\\nstruct Request;\\nint Value();\\n}\\n" >src/mid/value.h|namespace low is not its folder mid'
  'unit test in the namespace of another subsystem|printf "namespace high {\\nint x;\\n}\\n" >>tests/unit/mid/mid_test.cc|tests/unit/mid/mid_test.cc:4: namespace high is not its folder mid'
  'unit test helpers in a namespace of their own|printf "namespace mid_test {\\nint x;\\n}\\n" >>tests/unit/mid/mid_test.cc|'
  'operating system call outside the platform layer|printf "int Open() {\\n  return ::open(\"x\", 0);\\n}\\n" >src/mid/file.cc|src/mid/file.cc:2: open() is an operating system call outside src/platform'
  'unqualified operating system call|printf "long Size(int fd) { struct stat s; return fstat(fd, &s) ? -1 : 0; }\\n" >src/high/size.cc|src/high/size.cc:1: fstat() is an operating system call'
  'names of calls in texts, comments and members|printf "// ::open(path) is not called here\\n/* nor read(fd)\\n   write(fd) */\\nvoid F(Stream& s) { Log(\"::access(x)\"); s.read(1); p->close(); Reopen(); std::rename(a, b); }\\n" >src/mid/file.cc|'
  'operating system calls in the platform layer and the unit tests|sed -i "s/^update_add_subsystem(low/update_add_subsystem(platform)\\nupdate_add_subsystem(low/" cmake/layers.cmake; mkdir src/platform; printf "int Open() { return ::open(\"x\", 0); }\\n" >src/platform/file.cc; echo "int F() { return ::access(\"x\", 0); }" >>tests/unit/mid/mid_test.cc|'
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name change expected <<<"$entry"
  tree=$scratch/$(echo "$name" | tr ' ' '_')
  make_tree "$tree"
  if ! (cd "$tree" && eval "$change"); then
    echo "FAIL $name: the change to the tree failed"
    failures=$((failures + 1))
    continue
  fi
  output=$(bash "$check" --root "$tree" --build "$tree/build" 2>&1)
  status=$?
  if [ -z "$expected" ] && [ $status -eq 0 ]; then
    echo "ok   $name"
  elif [ -z "$expected" ]; then
    echo "FAIL $name: expected to pass, got status $status:"
    echo "$output"
    failures=$((failures + 1))
  elif [ $status -eq 0 ] || [[ "$output" != *"$expected"* ]]; then
    echo "FAIL $name: expected a failure with \"$expected\", got status $status:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
[ $failures -eq 0 ] && echo "layer check: ${#cases[@]} cases passed"
exit $((failures > 0))
