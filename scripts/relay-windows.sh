#!/usr/bin/env bash
# The Windows relay under Wine against a real nats-server on this machine's
# loopback (JetStream, password authentication): two homes with different machine
# names, a Windows listener and a Windows relay on each, a second relay refused,
# one message each way, the second a reply to the sender as it was shown.
#
#   scripts/relay-windows.sh path/to/qiv.exe
#
# Expects WINEPREFIX and the other Wine settings of scripts/test-windows.sh. The
# server runs natively (scripts/install-deps.sh installs it). Every process
# started here is ended by its pid when the script ends, however it ends.
set -euo pipefail

exe="$(realpath "$1")"
: "${WINEPREFIX:?WINEPREFIX must be set (see scripts/test-windows.sh)}"

# Generous limits: Wine starts slowly on a busy machine. A healthy run takes
# seconds.
start_limit=90
event_limit=60

server_exe="$(command -v nats-server || echo /usr/sbin/nats-server)"
if [ ! -x "$server_exe" ]; then
  echo "relay test failed: nats-server is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

win_root="C:\\qiv relay $$"
unix_root="$WINEPREFIX/drive_c/qiv relay $$"
work="$(mktemp -d)"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$unix_root" "$work"
}
trap cleanup EXIT

fail() {
  echo "relay test failed: $*" >&2
  for log in "$work"/*.out "$work"/*.err; do
    [ -s "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 20 "$log" >&2
  done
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

# ------------------------------------------------------------------ server
# Port -1: the server takes a free one and names it in its log.
cat >"$work/server.conf" <<EOF
listen: 127.0.0.1:-1
jetstream { store_dir: "$work/store" }
authorization { users = [ { user: relay, password: "s3cret-relay" } ] }
EOF
"$server_exe" -c "$work/server.conf" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
wait_for_text "$work/server.err" 30 "Server is ready" || fail "nats-server did not start"
port="$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err" | head -n 1)"
[ -n "$port" ] || fail "nats-server did not name its port"
url="nats://127.0.0.1:$port"

# ------------------------------------------------------------------ machines
mkdir -p "$unix_root"
export USERPROFILE="$win_root"
export QIV_NATS_PASSWORD="s3cret-relay"
export YRN_TRACE=1
# on MACHINE COMMAND...: qiv.exe with that machine's name and home.
on() {
  local machine="$1"
  shift
  env YRN_MACHINE="$machine" YRN_HOME="$win_root\\$machine" wine "$exe" "$@"
}
# start_on MACHINE LOG COMMAND...: the same in the background, its pid kept. Not
# through `on`: a function in the background is a subshell, whose pid is not the
# program's, while env and wine exec in place and leave the Windows process's.
start_on() {
  local machine="$1" log="$2"
  shift 2
  env YRN_MACHINE="$machine" YRN_HOME="$win_root\\$machine" wine "$exe" "$@" >"$work/$log.out" 2>"$work/$log.err" &
  pids+=($!)
}

for pair in box1:worker box2:lead; do
  machine="${pair%%:*}"
  id="${pair#*:}"
  start_on "$machine" "$id" poll "$id" listen --poll-interval-ms 200
  start_on "$machine" "relay-$machine" relay --server "$url" --user relay
done
for pair in box1:worker box2:lead; do
  machine="${pair%%:*}"
  id="${pair#*:}"
  wait_for_text "$work/$id.err" $start_limit "READY:$id" || fail "the listener $pair did not start"
  wait_for_text "$unix_root/$machine/relay/status.json" $start_limit '"state": "connected"' ||
    fail "the relay of $machine did not connect to $url"
done

# ------------------------------------------------------------------ one per home
# A second relay on box1's home is refused while the first runs on.
if on box1 relay --server "$url" --user relay >"$work/second.out" 2>"$work/second.err"; then
  fail "a second relay on box1's home was not refused"
fi
grep -qF "qiv: DUPLICATE: a relay already runs for" "$work/second.err" ||
  fail "the second relay said: $(cat "$work/second.err")"

# ------------------------------------------------------------------ exchange
queued="$(on box1 send box2:lead "review PR 12" --from worker)"
[ "$queued" = "queued for box2:lead (relay outbox)" ] || fail "the send said: $queued"
wait_for_text "$work/lead.out" $event_limit '<EVENT type="msg" from="box1:worker">review PR 12</EVENT>' ||
  fail "box1's message did not reach box2:lead"

on box2 send box1:worker "on it" --from lead >/dev/null
wait_for_text "$work/worker.out" $event_limit '<EVENT type="msg" from="box2:lead">on it</EVENT>' ||
  fail "the reply did not reach box1:worker"

echo "relay test passed: one message each way between two Windows relays through $url"
