#!/usr/bin/env bash
# Runs every fuzz target of the sanitizer build for FUZZ_SECONDS each (default 60),
# starting from the seeds in fuzz/corpus/<target>/. What a run learns goes to a
# scratch corpus inside the build directory, never into the tree; a crash leaves
# its input in $BUILD/fuzz-artifacts/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
seconds="${FUZZ_SECONDS:-60}"
bin="$build/asan/fuzz"
work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"

failed=0
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  exe="$bin/$name"
  if [ ! -x "$exe" ]; then
    echo "error: $exe missing; build the sanitizer variant first (make sanitize)" >&2
    exit 1
  fi
  mkdir -p "$work/$name"
  log="$work/$name.log"
  if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name-" "$work/$name" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} runs in ${seconds} s, nothing found"
  else
    echo "fuzz $name: FAILED (input in $artifacts/)" >&2
    tail -n 40 "$log" >&2
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ]
