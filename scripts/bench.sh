#!/usr/bin/env bash
# make bench: the micro benchmarks, then the end-to-end program (which folds the
# micro figures into its table); prints one table and writes bench/results.md.
set -euo pipefail
NATIVE=${NATIVE:-build/native}
IDLE_WINDOW=${IDLE_WINDOW:-30}
micro_json="$NATIVE/bench-micro.json"
table="$NATIVE/bench-table.md"

"$NATIVE/bench/micro_bench" --benchmark_min_time=0.2 --benchmark_out="$micro_json" \
  --benchmark_out_format=json >/dev/null
"$NATIVE/bench/engine_bench" "$NATIVE/qiv" --micro-json "$micro_json" \
  --idle-window-secs "$IDLE_WINDOW" --out "$table"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "# Benchmark results"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) cores ($cpu), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Each ratio compares qiv with a bare baseline measured by the same program in the same run."
  echo
  cat "$table"
} > bench/results.md
echo "written: bench/results.md"
