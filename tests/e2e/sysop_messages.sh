#!/usr/bin/env bash
# What the sysop is told, and where: a COM port whose line cannot be made
# (a refused connection, a missing device, an fd:N the BBS did not pass on)
# is named with the reason on the local screen, on standard error and in
# the node log, under both drivers; an fd:N that was not inherited never
# takes the sysop's terminal for the caller's line; and messages for the
# sysop (a bad MCHURCH_UART_TYPE, the runtime error report with its path)
# never go to the caller's line when that is standard error.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux

joined_pane() { tmux capture-pane -p -J -t "$session"; }

# --- fd:3 with nothing inherited, in a real terminal -----------------------
d=$work/nofd
remote_demo "$d" 1
rm -f "$d/exit.code"
tmux kill-session -t "$session" 2>/dev/null || true
tmux -u new-session -d -s "$session" -x 80 -y 25 \
  "cd '$d' && MCHURCH_COM1=fd:3 MCHURCH_LOG='$d/node.log' '$build/mchurch' 1 '$d'; \
   echo \$? > '$d/exit.code'; stty -a > '$d/stty.txt'; sleep 600"
code=$(wait_exit "$d" 15) || fail "the door did not end"
expect_eq "fd:3: exit code" 0 "$code"
report="The line of COM1 could not be made: MCHURCH_COM1='fd:3': descriptor 3 was not inherited (it was not open when the door started)"
for ((i = 0; i < 40; i++)); do
  joined_pane | grep -qF "mchurch: $report" && break
  sleep 0.05
done
joined_pane | grep -qF "mchurch: $report" || fail "fd:3: not told on standard error: $(joined_pane)"
grep -qF "message: $report" "$d/node.log" || fail "fd:3: not in the log: $(cat "$d/node.log")"
for ((i = 0; i < 40; i++)); do
  [ -s "$d/stty.txt" ] && break
  sleep 0.05
done
for mode in icanon echo; do
  grep -qE "(^| )$mode( |$)" "$d/stty.txt" || fail "fd:3: terminal left without $mode"
done
tmux kill-session -t "$session" 2>/dev/null || true

# --- connections that cannot be made, headless, both drivers ---------------
refused=$(free_port 24400 24499)
for driver in INTERNAL FOSSIL; do
  d=$work/refused-$driver
  remote_demo "$d" 1 "$driver"
  run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$refused" "MCHURCH_LOG=$d/node.log"
  expect_eq "$driver refused: exit code" 0 "$door_code"
  report="The line of COM1 could not be made: tcp 127.0.0.1:$refused raw: Connection refused"
  grep -qxF "mchurch: $report" "$d/door.out" || fail "$driver refused: stderr: $(cat "$d/door.out")"
  grep -qF "message: $report" "$d/node.log" || fail "$driver refused: log: $(cat "$d/node.log")"

  # Without a log, a headless node's standard error is its log.
  d=$work/nodevice-$driver
  remote_demo "$d" 1 "$driver"
  run_headless "$d" MCHURCH_COM1=/dev/mchurch-no-such-tty
  expect_eq "$driver missing device: exit code" 0 "$door_code"
  grep -qF "node 1 message: The line of COM1 could not be made: device /dev/mchurch-no-such-tty raw: No such file or directory" \
    "$d/door.out" || fail "$driver missing device: stderr: $(cat "$d/door.out")"
done

# --- standard error is the caller's line -----------------------------------
# A BBS that gives a native door the caller on all three standard
# descriptors (stdio), or on descriptor 2 (fd:2). MCHURCH.DAT is missing,
# so entering stops with a runtime error, and the UART type is bad.
cat >"$work/enter.script" <<'SCRIPT'
wait What will it be
send E
drain
SCRIPT
for form in stdio fd:2; do
  d=$work/line-$form
  remote_demo "$d" 1
  rm "$d/MCHURCH.DAT"
  start_caller "$work/enter.script" "$work/line-$form.rec"
  door_code=0
  (
    cd "$d" && exec 3<>"/dev/tcp/127.0.0.1/$caller_port" &&
      if [ "$form" = stdio ]; then
        exec env MCHURCH_COM1=stdio MCHURCH_UART_TYPE=8251 "MCHURCH_LOG=$d/node.log" \
          setsid "$build/mchurch" 1 "$d" <&3 >&3 2>&3 3>&-
      else
        exec env MCHURCH_COM1=fd:2 MCHURCH_UART_TYPE=8251 "MCHURCH_LOG=$d/node.log" \
          setsid "$build/mchurch" 1 "$d" </dev/null >"$d/door.out" 2>&3 3>&-
      fi
  ) || door_code=$?
  wait "$caller_pid" || true
  expect_eq "$form: exit code" 2 "$door_code"
  for text in "Runtime error" "MCHURCH_UART_TYPE" "mchurch:" "$d"; do
    grep -qaF "$text" "$work/line-$form.rec" && fail "$form: the caller got \"$text\""
  done
  grep -qaF "What will it be" "$work/line-$form.rec" || fail "$form: the caller got no entrance"
  grep -qF "message: MCHURCH_UART_TYPE names no UART (8250, 16450, 16550, 16550A); using 16550A" \
    "$d/node.log" || fail "$form: the UART warning is not in the log: $(cat "$d/node.log")"
  grep -qF "end: error 2 (Runtime error 2: File not found (MCHURCH.DAT)), exit code 2" \
    "$d/node.log" || fail "$form: log end: $(tail -n1 "$d/node.log")"
done
finish
