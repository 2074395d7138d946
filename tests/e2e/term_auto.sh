#!/usr/bin/env bash
# Callers whose terminals the door finds out for itself, on listen: lines
# with nothing said of the terminal: a real telnet client in a UTF-8 tmux
# gets box lines as box-drawing characters, every new screen on a cleared
# terminal and nothing of the probe on it; a scripted caller whose terminal
# answers the probe as a code page 437 terminal gets, after the probe, the
# very bytes a ,cp437 line sends; a caller who never answers still gets its
# visit. The node log and the help line say what was chosen and why.
# timeout: 90
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
need_telnet
stamp=$log_stamp
# The round trip the door measured on the line, when it could.
trip='(, round trip [0-9]+ ms( \(slowest [0-9]+ ms\))?)?'
log_has() { grep -qE "^$stamp $2\$" "$1"; }

# --- telnet in a UTF-8 terminal, the line left to find out ------------------
d=$work/telnet
remote_demo "$d"
port=$(free_port)
start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port" MCHURCH_SEED=3 "MCHURCH_LOG=$work/telnet-%n.log"
telnet_to_entrance "$port"
# What went by, scrolled off included: the box in box-drawing characters,
# nothing of the probe.
caller_capture=(-S -)
bar=$(printf '─%.0s' $(seq 33))
for line in "┌$bar┐" "│       MurkVale Door Kit 1.0     │" "└$bar┘"; do
  caller_pane | grep -qF -- "$line" || fail "the caller's box lacks: $line"
done
caller_pane | grep -qF "é" && fail "the probe's character was left on the screen"
caller_pane | grep -qF "6n" && fail "the probe's request was shown"
caller_pane | grep -qF "Ä" && fail "a box line came as code page 437 bytes"
caller_capture=()
keys F1
wait_for "UTF-8 probe" || fail "the help line does not say what was chosen"
keys F1
caller_keys E
caller_wait "You step inside the church and look around." || fail "E from the caller"
same_screen "hall"
caller_pane | grep -qF "You are wondering" && fail "the entrance was not cleared"
caller_keys T
caller_wait "Back to town you go!!" || fail "T from the caller"
caller_keys x
code=$(wait_exit "$d") || fail "the door did not end"
expect_eq "exit code" 0 "$code"
tmux kill-session -t "$caller" 2>/dev/null || true
log=$work/telnet-1.log
log_has "$log" "node 1 start: caller Galen Ashford, UART on COM1, listen 127.0.0.1:$port telnet utf8" ||
  fail "no start line: $(cat "$log")"
log_has "$log" "node 1 terminal: UTF-8 \\(probe: the cursor moved 1 column\\) after [0-9]+ ms$trip, terminal types [A-Z0-9-]+, window 80x25" ||
  fail "no terminal line: $(cat "$log")"

# --- a code page 437 terminal, scripted, against a ,cp437 line ---------------
for run in cp437 auto; do
  d=$work/$run
  remote_demo "$d"
  port=$(free_port)
  setting="listen:127.0.0.1:$port"
  [ "$run" = cp437 ] && setting+=",cp437"
  start_door "$d" "MCHURCH_COM1=$setting" MCHURCH_SEED=3 "MCHURCH_LOG=$work/$run-%n.log"
  /usr/bin/python3 "$here/term_caller.py" "$port" "$work/$run.bytes" cp437 ||
    fail "the $run caller's visit failed"
  code=$(wait_exit "$d") || fail "the $run door did not end"
  expect_eq "exit code ($run)" 0 "$code"
done
log_has "$work/cp437-1.log" "node 1 terminal: code page 437 \\(the line's setting\\).*" ||
  fail "no setting in the log: $(cat "$work/cp437-1.log")"
log_has "$work/auto-1.log" "node 1 terminal: code page 437 \\(probe: the cursor moved 2 columns\\) after [0-9]+ ms$trip, terminal types VT100, window 80x25" ||
  fail "no probe in the log: $(cat "$work/auto-1.log")"
# The probe, its erase (the cursor back where the first answer put it),
# then byte for byte what the ,cp437 line sent.
printf '\033[6n\303\251\033[6n\033[1;1H\033[K' >"$work/prefix"
n=$(stat -c %s "$work/prefix")
cmp -s <(head -c "$n" "$work/auto.bytes") "$work/prefix" || fail "the auto line did not start with the probe"
grep -qF "$(printf '\033[6n')" "$work/cp437.bytes" && fail "the ,cp437 line probed"
grep -qF "$(printf '\304\304\304')" "$work/cp437.bytes" || fail "no code page 437 box line on the ,cp437 line"
[ "$(stat -c %s "$work/cp437.bytes")" -gt 1000 ] || fail "the ,cp437 caller got next to nothing"
cmp <(tail -c +$((n + 1)) "$work/auto.bytes") "$work/cp437.bytes" ||
  fail "after the probe the bytes differ from a ,cp437 line's"

# --- a caller who never answers anything -------------------------------------
d=$work/silent
remote_demo "$d"
port=$(free_port)
start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port" MCHURCH_SEED=3 "MCHURCH_LOG=$work/silent-%n.log"
/usr/bin/python3 "$here/term_caller.py" "$port" "$work/silent.bytes" silent ||
  fail "the silent caller's visit did not go on"
code=$(wait_exit "$d") || fail "the silent caller's door did not end"
expect_eq "exit code (silent)" 0 "$code"
log=$work/silent-1.log
log_has "$log" "node 1 terminal: code page 437 \\(probe: no answer in [0-9]+ ms\\) after [0-9]+ ms" ||
  fail "no unanswered probe in the log: $(cat "$log")"
# Held up by the bound, not more (the figure is generous: the bound is
# three seconds).
waited=$(grep -oE 'after [0-9]+ ms' "$log" | tr -dc 0-9)
[ -n "$waited" ] && [ "$waited" -lt 5000 ] || fail "the silent caller waited $waited ms"
printf '\033[6n\303\251\033[6n\b\b  \b\b' >"$work/prefix"
n=$(stat -c %s "$work/prefix")
cmp -s <(head -c "$n" "$work/silent.bytes") "$work/prefix" || fail "no probe and backspace erase for the silent caller"
grep -qF "What will it be" "$work/silent.bytes" || fail "the silent caller got no entrance"
finish
