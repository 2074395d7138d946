#!/usr/bin/env bash
# Callers far away: each line goes through a proxy that delays each
# direction by 0, 50, 150, 300 and 500 ms (order kept). A real telnet client
# in a UTF-8 tmux is found to speak UTF-8, and a scripted code page 437
# terminal (it answers the cursor requests moving a column a byte, and
# TERMINAL-TYPE with ANSI) code page 437, at every delay. The node log says
# how long the choice took and the round trips the door measured on the
# line: the round trip is at least what the proxy adds, and the wait before
# the banner is at most three of the line's round trips and 50 ms. Nothing
# here depends on how fast the machine answers: the figures compared are
# the door's own, taken from the same line.
# timeout: 240
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
need_telnet
stamp=$log_stamp
delays=${MCHURCH_FAR_DELAYS:-0 50 150 300 500}

# check_wait LOG WHAT DELAY: the terminal line's figures, as the door took
# them: waited <= 3 * slowest round trip + 50, round trip >= 2 * delay.
check_wait() {
  local log=$1 what=$2 delay=$3 line waited trip slowest
  line=$(grep -E "^$stamp node 1 terminal: " "$log" | head -n1)
  waited=$(sed -nE 's/.* after ([0-9]+) ms.*/\1/p' <<<"$line")
  trip=$(sed -nE 's/.*, round trip ([0-9]+) ms.*/\1/p' <<<"$line")
  slowest=$(sed -nE 's/.*, round trip [0-9]+ ms \(slowest ([0-9]+) ms\).*/\1/p' <<<"$line")
  [ -n "$slowest" ] || slowest=$trip
  if [ -z "$waited" ] || [ -z "$trip" ]; then
    fail "$what: no wait or round trip in the log: $line"
    return
  fi
  echo "$what: chose after $waited ms, round trip $trip ms (slowest $slowest ms)"
  [ "$trip" -ge $((2 * delay)) ] || fail "$what: a round trip of $trip ms is shorter than the proxy's"
  [ "$waited" -le $((3 * slowest + 50)) ] ||
    fail "$what: waited $waited ms, more than three round trips ($slowest ms) and 50 ms"
}

# until_listening DIR: the door in DIR says it waits for its caller.
until_listening() {
  local i
  for ((i = 0; i < 400; i++)); do
    grep -qs 'Waiting for a caller' "$1/node-1.log" && return 0
    sleep 0.05
  done
  fail "$1: the door did not begin to listen"
}

bar=$(printf '─%.0s' $(seq 33))
for delay in $delays; do
  # --- a real telnet in a UTF-8 terminal --------------------------------------
  d=$work/telnet-$delay
  remote_demo "$d"
  port=$(free_port)
  start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port" MCHURCH_SEED=3 "MCHURCH_LOG=$d/node-%n.log"
  until_listening "$d"
  start_proxy "$delay" "$port"
  tmux -u new-session -d -s "$caller" -x 80 -y 25 "telnet 127.0.0.1 $proxy_port; sleep 600"
  caller_wait "What will it be Sir Galen ?" 30 || fail "telnet, $delay ms: the caller saw no entrance"
  caller_capture=(-S -)
  caller_pane | grep -qF -- "┌$bar┐" || fail "telnet, $delay ms: the box did not come in UTF-8"
  caller_pane | grep -qF "é" && fail "telnet, $delay ms: the probe's character was left on the screen"
  caller_capture=()
  tmux kill-session -t "$caller" 2>/dev/null || true
  code=$(wait_exit "$d" 20) || fail "telnet, $delay ms: the door did not end after the hang-up"
  wait "$proxy_pid" 2>/dev/null || true
  log=$d/node-1.log
  grep -qE "^$stamp node 1 terminal: UTF-8 \\(probe: the cursor moved 1 column\\) after [0-9]+ ms, round trip [0-9]+ ms.*, terminal types [A-Z0-9-]+" "$log" ||
    fail "telnet, $delay ms: not found to be UTF-8: $(grep terminal: "$log")"
  check_wait "$log" "telnet, $delay ms" "$delay"

  # --- a code page 437 terminal whose type is ANSI ------------------------------
  d=$work/cp437-$delay
  remote_demo "$d"
  port=$(free_port)
  start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port" MCHURCH_SEED=3 "MCHURCH_LOG=$d/node-%n.log"
  until_listening "$d"
  start_proxy "$delay" "$port"
  /usr/bin/python3 "$here/term_caller.py" "$proxy_port" "$d/caller.bytes" cp437 ANSI ||
    fail "cp437, $delay ms: the caller's visit failed"
  code=$(wait_exit "$d" 20) || fail "cp437, $delay ms: the door did not end"
  expect_eq "exit code (cp437, $delay ms)" 0 "$code"
  wait "$proxy_pid" 2>/dev/null || true
  log=$d/node-1.log
  grep -qE "^$stamp node 1 terminal: code page 437 \\(probe: the cursor moved 2 columns\\) after [0-9]+ ms, round trip [0-9]+ ms.*, terminal types ANSI, window 80x25" "$log" ||
    fail "cp437, $delay ms: not found to be code page 437: $(grep terminal: "$log")"
  grep -qF "$(printf '\304\304\304')" "$d/caller.bytes" || fail "cp437, $delay ms: no code page 437 box"
  check_wait "$log" "cp437, $delay ms" "$delay"
done
finish
