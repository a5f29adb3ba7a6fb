#!/usr/bin/env bash
# make test: runs every stage named on the command line (each a make target that
# builds what it tests), on to the end whatever fails, then prints one line per
# stage and a last line of counts, and fails when any stage failed. One failing
# stage no longer hides what the others would have shown.
set -uo pipefail
cd "$(dirname "$0")/.."

make_cmd=${MAKE:-make}
# Also kept in a file: make's own "Error" line comes after a failed run, and
# .ci/run prints the summary again below it. None from an earlier run.
summary="${BUILD:-build}/test-stages.txt"
rm -f "$summary"
names=()
results=()
times=()
failed=0
for stage in "$@"; do
  echo "==== make $stage"
  started=$(date +%s)
  if $make_cmd "$stage"; then
    results+=("passed")
  else
    results+=("FAILED (exit $?)")
    failed=$((failed + 1))
  fi
  names+=("$stage")
  times+=($(($(date +%s) - started)))
done

mkdir -p "$(dirname "$summary")"
{
  echo "==== make test: every stage"
  for i in "${!names[@]}"; do
    printf '  %-14s %-16s %5d s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
  done
  echo "test stages: $((${#names[@]} - failed)) passed, $failed failed"
} > "$summary"
echo
cat "$summary"
[ "$failed" -eq 0 ]
