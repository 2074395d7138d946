#!/usr/bin/env bash
# The sysop's watch from a terminal: two headless doors, node 1 with its
# caller on standard input and output and node 2 (FOSSIL) with its caller
# on an inherited descriptor, both played by loopback callers; the listing
# shows both; mchurch-watch DIR 1 in tmux shows node 1's entrance, F7 there
# gives two minutes that node 1's status line shows, E typed there enters
# the church as a local key, F10 sends the caller back with the record
# saved. The list on a terminal follows the nodes and opens one by its
# number, Ctrl-] coming back; a 60x20 terminal is refused with the size a
# node needs, never cropped. Then every way out takes the socket away:
# SIGTERM, the caller's hang-up, SIGHUP; a door killed outright is listed
# as stopped (its dead socket removed by the listing) until the next door
# of that node starts.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/watch_lib.bash"
need_tmux
need_socat
watch=$build/mchurch-watch
# The draws fixed: an orc met by chance in the hall would take the scripted
# callers' keys.
export MCHURCH_SEED=7
started=()
trap 'stop_pids "${started[@]}"; tmux kill-session -t "$session-small" 2>/dev/null || true; cleanup' EXIT

# wait_listing REGEX [absent]: until the listing has a line matching REGEX
# (or, with "absent", has none), for 10 s at most; a door that is ending
# may still answer the first look.
wait_listing() {
  local i
  for ((i = 0; i < 200; i++)); do
    "$watch" --once "$watch_dir" >"$work/list.txt" 2>&1 || true
    if grep -qE -- "$1" "$work/list.txt"; then
      [ "${2:-}" != absent ] && return 0
    else
      [ "${2:-}" = absent ] && return 0
    fi
    sleep 0.05
  done
  return 1
}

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
expect_eq "the listing's heading" "NODE  CALLER         PLACE         LEFT   IDLE  CHAT  WATCHERS  LINE" \
  "$(head -n1 "$work/list.txt")"
grep -qE '^1 +Galen Ashford +the entrance +[0-9]+:[0-9]{2} +[0-9]+:[0-9]{2} +UART COM1, stdio raw$' \
  "$work/list.txt" || fail "the listing lacks node 1: $(cat "$work/list.txt")"
grep -qE '^2 +Galen Ashford +the entrance +[0-9]+:[0-9]{2} +[0-9]+:[0-9]{2} +Fossil COM1, fd 3 raw$' \
  "$work/list.txt" || fail "the listing lacks node 2: $(cat "$work/list.txt")"
expect_eq "listed lines (heading and two nodes)" 3 "$(wc -l <"$work/list.txt")"

# --- a line for node 1's caller, sent from the command line -----------------
"$watch" --message $'Closing at midnight\ttonight' "$watch_dir" 1 ||
  fail "the message to node 1 was not taken"
expect_eq "a message to a node that is not running" 1 \
  "$("$watch" --message "hello" "$watch_dir" 9 2>/dev/null; echo $?)"

# --- a terminal too small for a node: said, not cropped ----------------------
tmux -u new-session -d -s "$session-small" -x 60 -y 20 \
  "'$watch' '$watch_dir' 2; echo \"watch exit \$?\"; sleep 600"
small=""
for ((i = 0; i < 100; i++)); do
  small=$(tmux capture-pane -p -t "$session-small")
  grep -qF "watch exit 1" <<<"$small" && break
  sleep 0.05
done
grep -qxF "mchurch-watch: this terminal is 60x20; a node needs 80x25" <<<"$small" ||
  fail "a 60x20 terminal was not refused with the size it needs: $small"
grep -qF "Galen Ashford" <<<"$small" && fail "a 60x20 terminal shows part of the node: $small"
tmux kill-session -t "$session-small"

# --- the list that follows, and a node opened from it ------------------------
tmux kill-session -t "$session" 2>/dev/null || true
tmux -u new-session -d -s "$session" -x 100 -y 25 \
  "'$watch' '$watch_dir'; echo \"list exit \$?\"; sleep 600"
wait_for "Node to watch" || fail "the list on a terminal does not follow"
wait_for "Fossil COM1, fd 3 raw" || fail "the following list lacks node 2"
type_text 2
keys Enter
wait_for "(E)nter MurkVale Church." || fail "node 2 did not open from the list"
wait_for "►Node 2" || fail "node 2's status line is not shown"
keys C-]
wait_for "Node to watch" || fail "Ctrl-] did not come back to the list"
wait_for "Left node 2; the door goes on." || fail "the list does not say node 2 was left"
type_text q
wait_for "list exit 0" || fail "q did not end the list"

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
grep -qaF $'\e[24;1f' "$work/one.rec" && grep -qaF "Closing at midnight tonight" "$work/one.rec" ||
  fail "node 1's caller did not get the message on row 24"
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

# Killed outright: the socket and the record stay; the listing shows the
# node as stopped, with the caller and where to look, and removes the dead
# socket; the next door of the node takes its place; SIGHUP takes that one
# away.
d4=$work/four
"$build/make_demo" "$d4" --node 4 >/dev/null
door_local "$d4" 4
started+=("$doorpid_4")
wait_socket 4 || fail "node 4 offers no socket"
wait_listing '^4 +Galen Ashford +the entrance ' || fail "node 4 is not listed: $(cat "$work/list.txt")"
kill -KILL "$doorpid_4"
wait "$doorpid_4" 2>/dev/null || true
[ -S "$watch_dir/node-4.sock" ] || fail "a killed door's socket is not left behind"
"$watch" --once "$watch_dir" >"$work/list.txt" 2>&1 || fail "the listing failed"
grep -qE '^4 +Galen Ashford +stopped \(last seen [0-9]{2}:[0-9]{2}:[0-9]{2}\)$' "$work/list.txt" ||
  fail "the killed node 4 is not listed as stopped: $(cat "$work/list.txt")"
grep -qE "^Node 4's door ended without closing \(killed\?\) in the entrance about [0-9:]{8}; see its node log \(standard error: no MCHURCH_LOG\)\.$" \
  "$work/list.txt" || fail "no hint for the stopped node 4: $(cat "$work/list.txt")"
[ -e "$watch_dir/node-4.sock" ] && fail "the listing left the dead door's socket"
"$watch" --once "$watch_dir" | grep -qE '^4 +Galen Ashford +stopped ' ||
  fail "node 4 is no longer shown as stopped at the second look"
door_local "$d4" 4
started+=("$doorpid_4")
wait_listing '^4 +Galen Ashford +the entrance +[0-9]+:[0-9]{2} +[0-9]+:[0-9]{2} +UART local$' ||
  fail "the new node 4 is not listed: $(cat "$work/list.txt")"
kill -HUP "$doorpid_4"
wait_gone "$doorpid_4" || fail "node 4 did not end on SIGHUP"
[ -e "$watch_dir/node-4.sock" ] && fail "node 4's socket outlived SIGHUP"
wait_listing '^[0-9]+ ' absent || fail "a node is still listed at the end: $(cat "$work/list.txt")"
expect_eq "the listing at the end" "No node is running in $watch_dir." "$(cat "$work/list.txt")"
expect_eq "the watch directory at the end" "" "$(ls -A "$watch_dir")"

finish
