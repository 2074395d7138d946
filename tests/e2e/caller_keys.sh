#!/usr/bin/env bash
# The caller's cursor and function keys at the hall. A real telnet client
# in a UTF-8 tmux presses Right, F3 and End there: the poor pot, the news
# and every other file stay as they were, and so do both screens. F2 at the
# sysop's keyboard opens the chat, and the caller's Escape (a lone ESC on
# the line) still ends it. A scripted caller then sends the same keys in
# their other common forms and F1-F12, Home, Insert, PgUp and modified
# arrows on a raw line: the bytes it receives show the hall drawn once.
# timeout: 90
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
need_telnet

files() { (cd "$1" && md5sum $(ls | grep -v '\.log$' | sort)); }

# --- real telnet in tmux --------------------------------------------------------
d=$work/telnet
remote_demo "$d"
port=$(free_port)
start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port" MCHURCH_SEED=3 "MCHURCH_LOG=$d/node-%n.log"
telnet_to_entrance "$port"
caller_keys E
caller_wait "You step inside the church and look around." || fail "E from the caller"
same_screen "hall"
files "$d" >"$work/files.before"
cp "$d/MRKPOOR.POT" "$work/pot.hall"
pane | rows >"$work/sysop.before"
caller_pane | rows >"$work/caller.before"
for k in Right F3 End; do
  tmux send-keys -t "$caller" "$k"
  sleep 0.3
done
# Longer than any hold: a key the door took would have shown by now.
sleep 1.5
files "$d" >"$work/files.after"
cmp -s "$work/files.before" "$work/files.after" ||
  fail "Right, F3 and End changed files: $(diff "$work/files.before" "$work/files.after")"
pane | rows >"$work/sysop.after"
caller_pane | rows >"$work/caller.after"
cmp -s "$work/sysop.before" "$work/sysop.after" || fail "the sysop's screen changed"
cmp -s "$work/caller.before" "$work/caller.after" || fail "the caller's screen changed"
caller_pane | grep -qF "You come up with" && fail "F3 stole from the pot"
# The sysop's F2 opens the chat; the caller types and ends it with Escape.
keys F2
wait_for "A higher power appears before you!" || fail "F2 did not open the chat"
caller_wait "A higher power appears before you!" || fail "the caller did not see the chat"
tmux send-keys -t "$caller" -l "hail"
caller_wait "hail" || fail "the caller's words in the chat"
tmux send-keys -t "$caller" Escape
for ((i = 0; i < 100; i++)); do
  pane | grep -qF "A higher power appears" || break
  sleep 0.05
done
pane | grep -qF "A higher power appears" && fail "the caller's Escape did not end the chat"
caller_keys T
caller_wait "Back to town you go!!" || fail "T after the chat"
caller_keys x
code=$(wait_exit "$d") || fail "the door did not end"
expect_eq "exit code" 0 "$code"
tmux kill-session -t "$caller" 2>/dev/null || true
cmp -s "$d/MRKPOOR.POT" "$work/pot.hall" || fail "the pot moved: $(od -c "$d/MRKPOOR.POT")"

# --- the other forms, exact bytes ------------------------------------------------
d=$work/raw
remote_demo "$d"
{
  echo "wait What will it be"
  echo "send E"
  echo "wait You step inside"
  # Right, F3, End as other terminals send them; F1-F12; Home, Insert,
  # Delete, PgUp, PgDn; modified arrows; a Linux console F1; each split
  # from the next by a pause shorter than any hold.
  for k in '\e[C' '\eOC' '\eOR' '\e[13~' '\e[F' '\e[4~' '\e[8~' '\eOP' '\eOQ' '\eOS' \
    '\e[15~' '\e[17~' '\e[18~' '\e[19~' '\e[20~' '\e[21~' '\e[23~' '\e[24~' '\e[1~' '\e[2~' \
    '\e[3~' '\e[5~' '\e[6~' '\e[1;5C' '\e[1;2A' '\e[3;2~' '\e[[A' '\e[Z'; do
    echo "send $k"
    echo "sleep 20"
  done
  echo "sleep 500"
  echo "send T"
  echo "wait Back to town you go"
  echo "send x"
  echo "drain"
} >"$work/raw.script"
start_caller "$work/raw.script" "$work/raw.bytes"
run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$caller_port" MCHURCH_SEED=3
wait "$caller_pid" || fail "raw caller: $(cat "$work/caller.err")"
expect_eq "exit code (raw)" 0 "$door_code"
expect_eq "hall drawn" 1 "$(grep -c "You step inside the church" "$work/raw.bytes")"
expect_eq "hall prompts" 2 "$(grep -o "What will it be" "$work/raw.bytes" | wc -l)"
grep -qF "What else do you wish" "$work/raw.bytes" && fail "a sequence redrew the hall"
cmp -s "$d/MRKPOOR.POT" "$work/pot.hall" || fail "the raw caller's pot moved: $(od -c "$d/MRKPOOR.POT")"
finish
