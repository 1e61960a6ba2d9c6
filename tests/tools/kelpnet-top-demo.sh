#!/usr/bin/env bash
# Runs the demo application with a status listener, then kelpnet-top against
# it: --once --json must list /, /left, /right, /right/inner and /far with
# their workers and messages counted, a wrong password must be refused, and
# the live table, read off a tmux pane, must show every node with its rates.
# Every wait is on an event, with a hang guard of five minutes.
set -euo pipefail
demo=$1
top=$2
dir=$(mktemp -d "/tmp/kelpnet-top-test-$$-XXXXXX")
socket="kelpnet-top-test-$$"
demo_pid=""
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -INT "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- demo output"; tail -n 40 "$dir/demo.log" || true
  exit 1
}
# Retries `check` (a command) every tenth of a second, 3,000 times (five
# minutes or more).
wait_for() {
  local what=$1
  shift
  for _ in $(seq 3000); do
    "$@" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended while waiting for $what"
    sleep 0.1
  done
  fail "gave up waiting for $what"
}

printf 'status-%s\n' "$$" > "$dir/password"
chmod 600 "$dir/password"
printf 'not-it\n' > "$dir/wrong"
chmod 600 "$dir/wrong"

KITS_HEADLESS=1 KELPNET_STATUS=127.0.0.1:0 KELPNET_STATUS_PASSWORD_FILE="$dir/password" \
  "$demo" -t 900 -o "$dir/snapshots" > "$dir/demo.log" 2>&1 &
demo_pid=$!
listening() { grep -q "^Status listener at " "$dir/demo.log"; }
wait_for "the status listener" listening
address=$(sed -n 's/^Status listener at \([^ ]*\) .*/\1/p' "$dir/demo.log" | head -n 1)

# Every node with its worker and a count of messages that is not zero.
all_listed() {
  "$top" "$address" --password-file "$dir/password" --once --json > "$dir/top.json" 2>&1 || return 1
  local entry
  for entry in "/:StrokeWorker" "/left:StarburstWorker" "/right:OvalWorker" \
               "/right/inner:BoxWorker" "/far:PennantWorker"; do
    grep -Eq "\"path\": \"${entry%%:*}\", \"stats\": true, .*\"workers\": \[\"${entry#*:}\"\], \"in\": [1-9][0-9]*, \"out\": [1-9][0-9]*, \"in_rate\": null, \"out_rate\": null" \
      "$dir/top.json" || return 1
  done
  grep -q '^{"nodes": \[' "$dir/top.json" && grep -q '"complete": true}$' "$dir/top.json"
}
wait_for "every node and worker in --once --json" all_listed
[ "$(grep -c '"path": ' "$dir/top.json")" -eq 5 ] || fail "not five nodes: $(cat "$dir/top.json")"
grep -q '"pid": '"$demo_pid"',' "$dir/top.json" || fail "no node in the demo's process $demo_pid"

# A wrong password: refused, with a non-zero status and a line saying so.
if "$top" "$address" --password-file "$dir/wrong" --once > "$dir/refused.txt" 2>&1; then
  fail "kelpnet-top got in with a wrong password"
fi
grep -q "closed the connection" "$dir/refused.txt" || fail "no refusal line: $(cat "$dir/refused.txt")"

# The live view in a terminal: every node indented under its parent, with
# rates once it has sampled twice.
tmux -L "$socket" new-session -d -s top -x 160 -y 30 \
  "$top $address --password-file $dir/password"
screen_shows_tree() {
  tmux -L "$socket" capture-pane -p -t top > "$dir/screen.txt" 2>/dev/null || return 1
  grep -Eq '^PATH +HOST:PID +WORKERS +QUEUE +IN/S +OUT/S +FAIL +DROPS +ENCODING' "$dir/screen.txt" &&
    grep -Eq '^/ +[^ ]+:[0-9]+ +StrokeWorker +[0-9]+ +[0-9]+ +[0-9]+ ' "$dir/screen.txt" &&
    grep -Eq '^  far +[^ ]+:[0-9]+ +PennantWorker ' "$dir/screen.txt" &&
    grep -Eq '^  left +[^ ]+:[0-9]+ +StarburstWorker ' "$dir/screen.txt" &&
    grep -Eq '^  right +[^ ]+:[0-9]+ +OvalWorker ' "$dir/screen.txt" &&
    grep -Eq '^    inner +[^ ]+:[0-9]+ +BoxWorker ' "$dir/screen.txt"
}
wait_for "the live table on the tmux screen" screen_shows_tree
echo "PASS"
