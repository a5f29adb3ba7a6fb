#!/usr/bin/env bash
# Runs every fuzz target of the sanitizer build for FUZZ_SECONDS each (default 60),
# starting from the seeds in fuzz/corpus/<target>/, FUZZ_JOBS targets at a time
# (default: one per core). What a run learns goes to a scratch corpus inside the
# build directory, never into the tree; a crash leaves its input in
# $BUILD/fuzz-artifacts/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
bin="$build/asan/fuzz"
work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"

for seeds in fuzz/corpus/*/; do
  exe="$bin/$(basename "$seeds")"
  if [ ! -x "$exe" ]; then
    echo "error: $exe missing; build the sanitizer variant first (make asan)" >&2
    exit 1
  fi
done

# One target: its summary line on success; the log's tail and a failing code on
# a finding. Each target writes only its own files, so they can run side by side.
fuzz_one() {
  local name=$1 exe="$bin/$1" log="$work/$1.log"
  mkdir -p "$work/$name"
  if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name-" "$work/$name" "fuzz/corpus/$name/" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} runs in ${seconds} s, nothing found"
  else
    { echo "fuzz $name: FAILED (input in $artifacts/)"; tail -n 40 "$log"; } >&2
    return 1
  fi
}
export -f fuzz_one
export bin work artifacts seconds

# xargs exits non-zero when any target failed, after all have run.
for seeds in fuzz/corpus/*/; do basename "$seeds"; done | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
