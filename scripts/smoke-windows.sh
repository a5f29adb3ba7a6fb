#!/usr/bin/env bash
# Smoke test of the Windows qiv.exe under Wine, with Windows paths: a listener
# whose home is a drive path with a space in it receives a message, fires a
# pulse and ends on `qiv stop`, in order.
#
#   scripts/smoke-windows.sh path/to/qiv.exe
#
# Expects WINEPREFIX and the other Wine settings of scripts/test-windows.sh.
# The listener is the only process started in the background; it is ended by
# its pid if it is still running when the script ends, however it ends.
set -euo pipefail

exe="$(realpath "$1")"
: "${WINEPREFIX:?WINEPREFIX must be set (see scripts/test-windows.sh)}"

# Generous limits: Wine starts slowly on a busy machine, and a pulse may need a
# few seconds. A healthy run takes seconds.
start_limit=90
event_limit=30
stop_limit=30

id="smoke-$$"
win_root="C:\\qiv smoke $$"
unix_root="$WINEPREFIX/drive_c/qiv smoke $$"
work="$(mktemp -d)"
listener_pid=""

cleanup() {
  if [ -n "$listener_pid" ] && kill -0 "$listener_pid" 2>/dev/null; then
    kill "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
  fi
  rm -rf "$unix_root" "$work"
}
trap cleanup EXIT

fail() {
  echo "smoke test failed: $*" >&2
  echo "--- listener stdout" >&2
  cat "$work/out" >&2 || true
  echo "--- listener stderr" >&2
  cat "$work/err" >&2 || true
  exit 1
}

# Waits until the file holds the fixed text, at most $2 seconds.
wait_for_text() {
  local file="$1" limit="$2" text="$3"
  local deadline=$((SECONDS + limit))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

mkdir -p "$unix_root"
export YRN_HOME="$win_root\\yrn home"
export USERPROFILE="$win_root"
unix_perch="$unix_root/yrn home/qivery/$id"

qiv() { wine "$exe" "$@"; }

# ------------------------------------------------------------------ listen
qiv poll "$id" listen --force --poll-interval-ms 200 --wake-timeout-secs 300 >"$work/out" 2>"$work/err" &
listener_pid=$!
wait_for_text "$work/err" $start_limit "READY:$id" || fail "the listener did not report READY"
deadline=$((SECONDS + start_limit))
until [ -f "$unix_perch/.idle-ready" ]; do
  [ $SECONDS -lt $deadline ] || fail "the listener never became idle"
  sleep 0.2
done
[ -f "$unix_perch/ready" ] || fail "no ready file in $unix_perch"
grep -qF '"qiv_id":"'"$id"'"' "$unix_perch/info.json" || fail "info.json does not name the perch"

# -------------------------------------------------------------------- send
qiv send "$id" "hello from smoke" --from tester
wait_for_text "$work/out" $event_limit '<EVENT type="msg" from="tester">hello from smoke</EVENT>' ||
  fail "the message was not delivered"

# ------------------------------------------------------------------- alarm
qiv alarm "$id" --in 1 "smoke pulse"
wait_for_text "$work/out" $event_limit '>smoke pulse</EVENT>' || fail "the pulse did not fire"
grep -qF '<EVENT type="alarm"' "$work/out" || fail "the pulse was not shown as an alarm event"
pulse_file="$unix_root/yrn home/pulses/$id.json"
[ "$(tr -d '[:space:]' <"$pulse_file")" = "[]" ] || fail "the pulse file still holds pulses: $(cat "$pulse_file")"

# -------------------------------------------------------------------- stop
qiv stop "$id"
deadline=$((SECONDS + stop_limit))
while kill -0 "$listener_pid" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || fail "the listener did not end after qiv stop"
  sleep 0.2
done
code=0
wait "$listener_pid" || code=$?
listener_pid=""
[ "$code" -eq 0 ] || fail "the listener ended with exit code $code"
grep -qF "TERMINATED:$id" "$work/err" || fail "no TERMINATED line"
[ ! -e "$unix_perch/.stop" ] || fail "the stop file was not consumed"
[ ! -e "$unix_perch/ready" ] || fail "the ready file was left behind"
[ "$(grep -c '<EVENT' "$work/out")" -eq 2 ] || fail "expected exactly two events"
# Event lines end in a bare line feed, as on every other system.
! grep -q $'\r' "$work/out" || fail "stdout holds carriage returns"

echo "smoke test passed: listen, send, alarm and stop under $win_root"
