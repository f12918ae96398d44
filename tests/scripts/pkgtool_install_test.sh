#!/usr/bin/env bash
# pkgtool_install_test.sh BUILD_DIR
#
# `cmake --install` of a host build into a staging folder (DESTDIR, prefix /usr):
# the package tool runs from there, its manual page renders and holds every
# command's help text, and its bash completion completes commands and the options
# of a command.
set -u
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage/install.log" 2>&1 || {
  cat "$stage/install.log"
  echo "FAILED: cmake --install"
  exit 1
}
tool=$stage/usr/bin/pkgtool
man_page=$stage/usr/share/man/man1/pkgtool.1
completion=$stage/usr/share/bash-completion/completions/pkgtool

[ -x "$tool" ] || fail "no executable usr/bin/pkgtool"
"$tool" --version | grep -q '^pkgtool [0-9]' || fail "the installed pkgtool --version: $("$tool" --version 2>&1)"

# The page, rendered, holds every line of every command's help text.
if [ ! -f "$man_page" ]; then
  fail "no usr/share/man/man1/pkgtool.1"
else
  rendered=$stage/rendered.txt
  MANWIDTH=200 man -l -P cat "$man_page" 2>"$stage/man.err" | sed 's/  */ /g; s/^ //' >"$rendered"
  [ -s "$stage/man.err" ] && fail "man reports: $(cat "$stage/man.err")"
  commands=$("$tool" --help | sed -n 's/^  \([a-z]*\)  .*/\1/p')
  [ -n "$commands" ] || fail "pkgtool --help lists no commands"
  for command in $commands; do
    while IFS= read -r line; do
      line=$(echo "$line" | sed 's/  */ /g; s/^ //')
      [ -z "$line" ] && continue
      grep -qF -- "$line" "$rendered" || fail "the page lacks from $command --help: $line"
    done < <("$tool" "$command" --help)
  done
fi

# Completion: commands, then the options of the command being typed.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pkgtool; printf "%s\n" "${COMPREPLY[@]}"' \
    complete "$completion" "$@"
}
if [ ! -f "$completion" ]; then
  fail "no usr/share/bash-completion/completions/pkgtool"
else
  while IFS='|' read -r expected words; do
    # shellcheck disable=SC2086
    got=$(complete_words $words | tr '\n' ' ')
    [ "$got" = "$expected " ] || fail "completing \"$words\": \"$got\", not \"$expected \""
  done <<'EOF'
check|pkgtool ch
--threads|pkgtool check --thr
--version-file|pkgtool build --version-f
--key-file|pkgtool decrypt --key-
--json|pkgtool verify --js
EOF
fi

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "installed: bin/pkgtool, its manual page with every command's help, its bash completion"
