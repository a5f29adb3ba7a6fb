#!/usr/bin/env bash
# Runs the Windows build (scripts/build-windows.sh) under Wine: the unit tests,
# the integration tests (which run qiv.exe as a child), the self-check (both
# timing scenarios), the qiv.exe smoke test, two Windows relays exchanging
# messages through a native nats-server, and a line exchange with `qiv.exe mcp`.
#
# Wine gets a prefix of its own inside the build directory, no display and no
# Mono/Gecko installers, so it runs the same on a desktop and headless in CI.
# The first run creates the prefix, which takes a while; later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build="${BUILD:-build}"
bin="$PWD/$build/windows"
for exe in tests/unit_tests.exe tests/integration_tests.exe mid_iteration_alarm.exe qiv.exe; do
  if [ ! -f "$bin/$exe" ]; then
    echo "error: $bin/$exe missing; run scripts/build-windows.sh first" >&2
    exit 1
  fi
done

# The shipped executable asks for a randomised base with 64-bit entropy and
# no-execute data.
characteristics="$(x86_64-w64-mingw32-objdump -p "$bin/qiv.exe" | sed -n '/^DllCharacteristics/,/^SizeOf/p')"
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  if ! grep -q "$flag" <<<"$characteristics"; then
    echo "error: qiv.exe lacks $flag:"$'\n'"$characteristics" >&2
    exit 1
  fi
done

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=

# One wine server for every run below instead of one per program start; it
# serves only this prefix, so stopping it at the end touches nothing else. It
# refuses to start when a server for the prefix still lingers from an earlier
# run, which serves just as well.
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix in $WINEPREFIX (first run only)"
  wineboot -i >/dev/null 2>&1 </dev/null
fi

# A hung program ends the run instead of the CI job; ordinary runs take seconds.
passed=0
run() {
  local started=$SECONDS
  echo "== $*"
  timeout --kill-after=10 600 "$@"
  echo "== passed in $((SECONDS - started)) s: $1 $2"
  passed=$((passed + 1))
}

cd "$bin/tests"
run wine unit_tests.exe --gtest_brief=1
run wine integration_tests.exe --gtest_brief=1
cd "$bin"
run wine mid_iteration_alarm.exe
cd "$root"
run bash scripts/smoke-windows.sh "$bin/qiv.exe"
# Two Windows relays through a native nats-server on loopback: one message each way.
run bash scripts/relay-windows.sh "$bin/qiv.exe"
# `qiv.exe mcp` spoken to line by line: the same exchange as the native test.
run env QIV_EXE="$bin/qiv.exe" QIV_LAUNCHER=wine node --test tests/mcp-client/raw_exchange.test.mjs
# Two `qiv.exe mcp --as` sessions exchanging a message, a pulse and a kill.
run env QIV_EXE="$bin/qiv.exe" QIV_LAUNCHER=wine node --test tests/mcp-client/inbox_exchange.test.mjs
# Any failure above ends the script (set -e), so reaching here means none failed.
echo "windows: $passed passed, 0 failed"
