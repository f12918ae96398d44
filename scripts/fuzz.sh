#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them from its seed corpus.
#
#   scripts/fuzz.sh [--seconds N] [--runs N] [--jobs N] [--build DIR] [TARGET...]
#
# Defaults: 20 seconds per target, two targets at a time (the short form that CI
# runs). A target stops at whichever limit comes first. The work corpora, logs and
# any crash inputs stay in DIR/fuzz-work/<target>/; a summary table of executions,
# coverage (edges, features), corpus size and time per target is printed and
# written to DIR/fuzz-work/summary.md. Exit status 1 when any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
runs=0
jobs=2
build=build-fuzz
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DUPDATE_FUZZ=ON -DUPDATE_BUILD_TESTS=OFF -DUPDATE_WARNINGS_AS_ERRORS=ON \
  -DUPDATE_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target $(if [ ${#targets[@]} -gt 0 ]; then echo "${targets[@]}"; else tr '\n' ' ' < "$build/fuzz-targets.txt"; fi) >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < "$build/fuzz-targets.txt"
fi

work="$build/fuzz-work"
mkdir -p "$work"

# Inputs larger than this per target are not tried.
max_len() {
  case "$1" in
    fuzz_package_table) echo 12288 ;;
    fuzz_package_head) echo 4096 ;;
    fuzz_flashcp_copy) echo 40000 ;;
    fuzz_aes_decrypt_range) echo 8192 ;;
    fuzz_pub_key) echo 3072 ;;
    fuzz_language_settings) echo 4096 ;;
    *) echo 2048 ;;
  esac
}

# Extra options per target. libmxml loses nodes on some malformed files (see
# fuzz/lsan.supp); each such input makes libFuzzer stop for a full leak scan, which
# cuts the language target's speed to a third. It runs without the per-input leak
# check, and its whole corpus is replayed with leak detection after the run.
target_options() {
  case "$1" in
    fuzz_language_settings) echo -detect_leaks=0 ;;
  esac
}

# A table count of millions makes the table read ask for gigabytes, which the
# board's allocator refuses or grants lazily; the fuzzer lets such requests reach
# the allocator (which may return null) instead of calling them a fault.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=4096:detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

run_one() {
  local target=$1
  local dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/crashes"
  cp -n fuzz/corpus/"$target"/* "$dir/corpus/" 2>/dev/null || true
  local dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  local limit=(-max_total_time="$seconds")
  [ "$runs" -gt 0 ] && limit+=(-runs="$runs")
  local start=$(date +%s)
  set +e
  # The targets' scratch folders go here; a target that ends on a fault leaves its
  # folder behind, and this removes it.
  mkdir -p "$dir/tmp"
  export TMPDIR="$(cd "$dir/tmp" && pwd)"
  local extra=($(target_options "$target"))
  "$build/fuzz/$target" "$dir/corpus" "${dict[@]}" "${limit[@]}" "${extra[@]}" -max_len="$(max_len "$target")" \
    -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=4096 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/" >"$dir/log.txt" 2>&1
  local status=$?
  if [ $status -eq 0 ] && [[ " ${extra[*]} " == *" -detect_leaks=0 "* ]]; then
    # The leak pass: every corpus input once, with leak detection.
    "$build/fuzz/$target" -runs=1 -close_fd_mask=3 -artifact_prefix="$dir/crashes/" "$dir/corpus"/* \
      >"$dir/leak-pass.txt" 2>&1 || status=$?
  fi
  set -e
  rm -rf "$dir/tmp"
  local end=$(date +%s)
  local execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -1)
  local rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log.txt" | tail -1)
  local rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$dir/log.txt" | tail -1)
  local last=$(grep -E '^#[0-9]+' "$dir/log.txt" | tail -1)
  local cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  local ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  local corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  local result=clean
  if [ $status -ne 0 ] || ls "$dir/crashes/"* >/dev/null 2>&1; then result="FAULT (see $dir/log.txt)"; fi
  printf '| %s | %s | %s | %s | %s | %s | %s | %s s | %s |\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}" "${rss:-?}" "$((end - start))" "$result" >"$dir/row.md"
}

printf 'running %d targets, %s s each%s, %d at a time\n' "${#targets[@]}" "$seconds" \
  "$([ "$runs" -gt 0 ] && echo " or $runs runs")" "$jobs"
active=0
for target in "${targets[@]}"; do
  run_one "$target" &
  active=$((active + 1))
  if [ "$active" -ge "$jobs" ]; then
    wait -n || true
    active=$((active - 1))
  fi
done
wait

{
  echo "| target | executions | exec/s | edges | features | corpus | peak RSS MB | time | result |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for target in "${targets[@]}"; do cat "$work/$target/row.md"; done
} | tee "$work/summary.md"
! grep -q FAULT "$work/summary.md"
