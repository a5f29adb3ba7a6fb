#!/usr/bin/env bash
# Runs the tests of a sanitizer build: `address` runs every native test of
# $BUILD/asan under ASan+UBSan (leak checks included); `thread` runs the threaded
# tests of $BUILD/tsan under TSan. The first report fails the run: children such
# as qiv inherit the options, and a report there ends them with a failing code
# that the test sees.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
case "${1:-}" in
  address)
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ctest --test-dir "$build/asan" --output-on-failure --timeout 1200
    ;;
  thread)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    bin="$build/tsan"
    # Every unit test (the listener and its wait, the endpoint, the spool and
    # registry, the pulse file lock, the interrupt and the hand-off run threads
    # there), the end-to-end suites of the listener's own process, and both timing
    # scenarios. TSan sees races between the threads of one process only, so the
    # suites whose pressure is between processes (contention, command-line use,
    # the operator's views, faults) have nothing more to show it.
    timeout --kill-after=10 1200 "$bin/tests/unit_tests" --gtest_brief=1
    timeout --kill-after=10 1200 "$bin/tests/integration_tests" --gtest_brief=1 \
      --gtest_filter='ListenerTest.*:EngineTest.*:HandoffEndToEndTest.*:PulseTimingTest.*'
    (cd "$bin" && timeout --kill-after=10 600 ./mid_iteration_alarm)
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
