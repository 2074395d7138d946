#!/usr/bin/env bash
# The sysop's watch from a terminal: two headless doors, node 1 with its
# caller on standard input and output and node 2 (FOSSIL) with its caller
# on an inherited descriptor, both played by loopback callers; the listing
# shows both; mchurch-watch DIR 1 in tmux shows node 1's entrance, F7 there
# gives two minutes that node 1's status line shows, E typed there enters
# the church as a local key, F10 sends the caller back with the record
# saved. Then every way out takes the socket away: SIGTERM, the caller's
# hang-up, SIGHUP; a door killed outright leaves a socket that no listing
# shows and the next door of that node replaces.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/watch_lib.bash"
need_tmux
need_socat
watch=$build/mchurch-watch
started=()
trap 'stop_pids "${started[@]}"; tmux kill-session -t "$caller" 2>/dev/null || true; cleanup' EXIT

# --- two doors, two callers ----------------------------------------------------
cat >"$work/one.script" <<'SCRIPT'
wait What will it be
mark entrance
wait You step inside
send G
wait I'll give...
send 250\r
wait Thank you.
wait Press any key
send x
wait What will it be
mark gave
wait Returning TO BBS, please stAND-by....
drain
SCRIPT
cat >"$work/two.script" <<'SCRIPT'
wait What will it be
mark entrance
drain
SCRIPT
d1=$work/one
d2=$work/two
node_demo "$d1" 1
node_demo "$d2" 2 FOSSIL
caller_for one "$work/one.script"
caller_for two "$work/two.script"
started+=("$callerpid_one" "$callerpid_two")
door_on_line "$d1" 1 stdio "$callerport_one"
door_on_line "$d2" 2 fd "$callerport_two"
started+=("$doorpid_1" "$doorpid_2")
wait_mark one entrance || fail "node 1's caller saw no entrance"
wait_mark two entrance || fail "node 2's caller saw no entrance"
wait_socket 1 || fail "node 1 offers no socket"
wait_socket 2 || fail "node 2 offers no socket"
expect_eq "node 1's socket mode" 600 "$(stat -c %a "$watch_dir/node-1.sock")"
expect_eq "the watch directory's mode" 700 "$(stat -c %a "$watch_dir")"

# --- the listing -----------------------------------------------------------------
"$watch" "$watch_dir" >"$work/list.txt" || fail "the listing failed"
grep -qE '^1 +Galen Ashford +UART +COM1, stdio raw +[0-9]+:[0-9]{2} +the entrance$' \
  "$work/list.txt" || fail "the listing lacks node 1: $(cat "$work/list.txt")"
grep -qE '^2 +Galen Ashford +Fossil +COM1, fd 3 raw +[0-9]+:[0-9]{2} +the entrance$' \
  "$work/list.txt" || fail "the listing lacks node 2: $(cat "$work/list.txt")"
expect_eq "listed lines (heading and two nodes)" 3 "$(wc -l <"$work/list.txt")"

# --- node 1 in a terminal ------------------------------------------------------
tmux kill-session -t "$session" 2>/dev/null || true
tmux -u new-session -d -s "$session" -x 80 -y 25 \
  "'$watch' '$watch_dir' 1; echo \"watch exit \$?\"; sleep 600"
wait_for "What will it be Sir Galen ?" || fail "the watcher shows no entrance"
wait_for "(E)nter MurkVale Church." || fail "the watcher shows no menu"
wait_for "Galen Ashford ►MurkVale Church 1.0 ►Node 1 38400" || fail "no status line"
# The time left on the status line, in seconds.
clock_seconds() {
  local t
  t=$(pane | sed -n 25p | grep -oE '[0-9]+:[0-9]{2} *$' | tr -d ' ')
  echo $((10#${t%%:*} * 60 + 10#${t##*:}))
}
before=$(clock_seconds)
keys F7
gained=0
for ((i = 0; i < 40; i++)); do
  gained=$(($(clock_seconds) - before))
  [ "$gained" -ge 110 ] && break
  sleep 0.05
done
if [ "$gained" -lt 110 ] || [ "$gained" -gt 120 ]; then
  fail "F7 from the watcher: the status line moved by ${gained}s, not two minutes"
fi
# A key typed at the watcher is a local key: E enters the church.
gold_before=$(record_i32 "$d1/PLAYER.DAT" 0 109)
type_text E
wait_mark one gave || fail "node 1's caller could not give"
wait_for "What else do you wish to do?" || fail "the watcher does not follow the caller"
keys F10
wait "$callerpid_one" || fail "node 1's caller: $(cat "$work/one.err")"
grep -qaF "Returning TO BBS, please stAND-by...." "$work/one.rec" || fail "no kick-off message"
code=$(wait_exit "$d1") || fail "node 1 did not end after F10"
expect_eq "node 1's exit code after F10" 0 "$code"
expect_eq "node 1's gold saved after the gift" "$((gold_before - 250))" \
  "$(record_i32 "$d1/PLAYER.DAT" 0 109)"
wait_for "Node 1 has ended." || fail "the watcher did not say the node ended"
wait_for "watch exit 0" || fail "the watcher's exit code"
[ -e "$watch_dir/node-1.sock" ] && fail "node 1's socket outlived F10"
# The terminal is the shell's again: the alternate screen is gone.
expect_eq "alternate screen after the watch" 0 "$(tmux display -p -t "$session" '#{alternate_on}')"

# --- every way out takes the socket away -----------------------------------
# SIGTERM: node 2.
kill -TERM "$doorpid_2"
wait_gone "$doorpid_2" || fail "node 2 did not end on SIGTERM"
expect_eq "node 2's exit code after SIGTERM" 0 "$(cat "$d2/exit.code" 2>/dev/null)"
[ -e "$watch_dir/node-2.sock" ] && fail "node 2's socket outlived SIGTERM"

# The caller hangs up: node 3.
cat >"$work/three.script" <<'SCRIPT'
wait What will it be
mark entrance
sleep 300
hangup
SCRIPT
d3=$work/three
node_demo "$d3" 3
caller_for three "$work/three.script"
door_on_line "$d3" 3 stdio "$callerport_three"
started+=("$callerpid_three" "$doorpid_3")
wait_mark three entrance || fail "node 3's caller saw no entrance"
wait_socket 3 || fail "node 3 offers no socket"
wait_gone "$doorpid_3" || fail "node 3 did not end on the hang-up"
expect_eq "node 3's exit code after the hang-up" 0 "$(cat "$d3/exit.code" 2>/dev/null)"
[ -e "$watch_dir/node-3.sock" ] && fail "node 3's socket outlived the hang-up"

# Killed outright: the socket stays, listed by no one; the next door of the
# node replaces it; SIGHUP takes that one away.
d4=$work/four
"$build/make_demo" "$d4" --node 4 >/dev/null
door_local "$d4" 4
started+=("$doorpid_4")
wait_socket 4 || fail "node 4 offers no socket"
kill -KILL "$doorpid_4"
wait "$doorpid_4" 2>/dev/null || true
[ -S "$watch_dir/node-4.sock" ] || fail "a killed door's socket is not left behind"
expect_eq "the listing with only a dead door's socket" "No node is running in $watch_dir." \
  "$("$watch" "$watch_dir")"
door_local "$d4" 4
started+=("$doorpid_4")
for ((i = 0; i < 100; i++)); do
  "$watch" "$watch_dir" | grep -qE '^4 +Galen Ashford +UART +local ' && break
  sleep 0.05
done
"$watch" "$watch_dir" | grep -qE '^4 +Galen Ashford +UART +local ' ||
  fail "the new node 4 is not listed: $("$watch" "$watch_dir")"
kill -HUP "$doorpid_4"
wait_gone "$doorpid_4" || fail "node 4 did not end on SIGHUP"
[ -e "$watch_dir/node-4.sock" ] && fail "node 4's socket outlived SIGHUP"
expect_eq "the watch directory at the end" "" "$(ls -A "$watch_dir")"

finish
