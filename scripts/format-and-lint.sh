#!/usr/bin/env bash
# Formats the project's own C++ sources in place and runs clang-tidy over them.
#   scripts/format-and-lint.sh            format, then lint
#   scripts/format-and-lint.sh --check    only report files that need formatting
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
  exit 0
fi
clang-format -i "${files[@]}"
build=build-lint
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cc' 'tools/*.cc')
clang-tidy -p "$build" --quiet "${sources[@]}"
