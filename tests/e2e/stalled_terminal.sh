#!/usr/bin/env bash
# The sysop's terminal stops taking output (a console stopped with Ctrl-S,
# a stalled ssh session): the door, on a pseudo-terminal whose output is
# stopped from the start, never waits for it. A caller plays a whole visit
# meanwhile; SIGTERM still ends a visit at once; and once the terminal
# takes output again it is brought up to date with the screen as it is
# now. In every case the terminal gets its modes back.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"

# on_stopped_pty NAME ENV...: the door in DIR $d on a stopped terminal, in
# the background; its pid in $door_pid once it has started.
on_stopped_pty() {
  local name=$1
  shift
  out=$work/$name.out status=$work/$name.status resume=$work/$name.resume
  (cd "$d" && exec timeout 60 /usr/bin/python3 "$here/pty_run.py" "$out" "$status" "$resume" -- \
    env "$@" "$build/mchurch" 1 "$d") &
  runner=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$status" ] && break
    sleep 0.05
  done
  door_pid=$(sed -n 's/^pid //p' "$status")
}
status_of() { sed -n "s/^$1 //p" "$status"; }
modes_back() {
  expect_eq "$1: exit code" 0 "$(status_of exit)"
  expect_eq "$1: line editing back" 1 "$(status_of icanon)"
  expect_eq "$1: echo back" 1 "$(status_of echo)"
}

# --- a whole visit while the terminal takes nothing ------------------------
d=$work/visit
remote_demo "$d" 1
visit_script >"$work/visit.script"
start_caller "$work/visit.script" "$work/visit.rec"
on_stopped_pty visit "MCHURCH_COM1=tcp:127.0.0.1:$caller_port" MCHURCH_SEED=3
wait "$caller_pid" || fail "visit: the caller was held up: $(cat "$work/caller.err")"
wait "$runner" || fail "visit: the door did not end"
modes_back visit
expect_eq "visit: gold after giving" 14750 "$(record_i32 "$d/PLAYER.DAT" 0 109)"
[ -s "$out" ] && fail "visit: output reached a stopped terminal"

# --- SIGTERM while the terminal takes nothing ------------------------------
d=$work/term
remote_demo "$d" 1
cat >"$work/term.script" <<SCRIPT
wait What will it be
send E
wait urn and leave
send G
wait I'll give...
send 250\r
wait Thank you.
mark in the hall
hold $work/never
SCRIPT
start_caller "$work/term.script" "$work/term.rec"
on_stopped_pty term "MCHURCH_COM1=tcp:127.0.0.1:$caller_port" MCHURCH_SEED=3
for ((i = 0; i < 200; i++)); do
  grep -q "in the hall" "$work/caller.port" && break
  sleep 0.05
done
kill -TERM "$door_pid"
wait "$runner" || fail "SIGTERM: the door did not end"
modes_back SIGTERM
expect_eq "SIGTERM: gold saved" 14750 "$(record_i32 "$d/PLAYER.DAT" 0 109)"
expect_eq "SIGTERM: drop file lines" 14 "$(grep -c $'\r$' "$d/INFO.1")"
kill "$caller_pid" 2>/dev/null || true
wait "$caller_pid" 2>/dev/null || true

# --- the terminal takes output again ---------------------------------------
d=$work/resume
remote_demo "$d" 1
cat >"$work/resume.script" <<SCRIPT
wait What will it be
send E
wait urn and leave
mark in the hall
hold $work/resume.hangup
hangup
SCRIPT
start_caller "$work/resume.script" "$work/resume.rec"
on_stopped_pty resume "MCHURCH_COM1=tcp:127.0.0.1:$caller_port" MCHURCH_SEED=3
for ((i = 0; i < 200; i++)); do
  grep -q "in the hall" "$work/caller.port" && break
  sleep 0.05
done
touch "$resume"
# The screen the terminal gets is the hall as it is now, not a replay of
# everything that was drawn while it was stopped.
for ((i = 0; i < 100; i++)); do
  grep -qaF "urn and leave" "$out" && break
  sleep 0.05
done
grep -qaF "urn and leave" "$out" || fail "resume: the terminal was not brought up to date"
grep -qaF "You are wondering through the forest" "$out" &&
  echo "note: the entrance was still drawn before the hall"
touch "$work/resume.hangup"
wait "$caller_pid" || true
wait "$runner" || fail "resume: the door did not end"
modes_back resume
grep -qaF $'\e[?1049l' "$out" || fail "resume: the alternate screen was not left"
finish
