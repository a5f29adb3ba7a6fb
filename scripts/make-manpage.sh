#!/usr/bin/env bash
# Generates the qiv(1) manual page from the program's own help with help2man, so
# the page never says something the help does not. Each command's --help becomes
# a section of the page.
#
#   scripts/make-manpage.sh path/to/qiv path/to/qiv.1
set -euo pipefail

exe="$1"
out="$2"
include="$(mktemp)"
trap 'rm -f "$include"' EXIT

{
  echo "[COMMANDS]"
  for command in poll send alarm status peek stop forget release drop mcp; do
    echo ".SS \"qiv $command\""
    echo ".nf"
    # The roff escape character must reach the page as itself.
    "$exe" "$command" --help | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./'
    echo ".fi"
  done
  echo "[SEE ALSO]"
  echo "The README shipped with the package."
} >"$include"

help2man --no-info --no-discard-stderr \
  --name "leave messages and timed pulses for AI coding agents, and listen for them" \
  --section 1 --include "$include" --output "$out" "$exe"
