#!/usr/bin/env bash
# A caller who stops reading, through each driver, with the door in tmux:
# the caller asks for hundreds of screens and reads none of them, so the
# door's output backs up on the line and the door waits for room. While it
# waits it sleeps: the status clock keeps running, F7 and F1 act at once,
# and F10 ends the visit at once, the output still queued being given up
# after the bounded drain. While its caller is on the line the door holds
# the shortest scheduler slice. Prints the CPU the stalled door used and the
# time from F10 to the door's end (figures, not checks: bench/ has them).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux

cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat"; }
now_ns() { date +%s%N; }
# The status clock's text, "59:58".
clock_text() { pane | tail -n 1 | grep -oE '[0-9]+:[0-9]{2} *$' | tr -d ' '; }
minutes_of() { echo "${1%%:*}"; }
# True where the kernel takes a thread's request for its slice (6.12 on).
slice_requests_taken() {
  local v major minor
  v=$(uname -r)
  major=${v%%.*}
  v=${v#*.}
  minor=${v%%[^0-9]*}
  [ "$major" -gt 6 ] || { [ "$major" -eq 6 ] && [ "$minor" -ge 12 ]; }
}

screens=400 # entrance screens asked for: far more than the line holds

for driver in INTERNAL FOSSIL; do
  echo "--- $driver"
  d=$work/stall-$driver
  remote_demo "$d" 1 "$driver"
  {
    echo "wait What will it be"
    echo "send $(head -c "$screens" /dev/zero | tr '\0' x)"
    echo "hold $work/resume-$driver"
    echo "drain"
  } >"$work/stall-$driver.script"
  rm -f "$work/caller.port"
  "$build/loopback_caller" --rcvbuf 4096 --timeout 60 --record "$work/stall-$driver.rec" \
    "$work/stall-$driver.script" >"$work/caller.port" 2>"$work/caller.err" &
  caller_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$work/caller.port" ] && break
    sleep 0.05
  done
  port=$(head -n1 "$work/caller.port")

  # The door's line is a socket with a small send buffer, so that what
  # the caller does not read backs up within kilobytes.
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux -u new-session -d -s "$session" -x 80 -y 25 \
    "cd '$d' && /usr/bin/python3 '$here/tight_line.py' $port env MCHURCH_COM1=fd:3 \
     MCHURCH_LOG='$d/node.log' '$build/mchurch' 1 '$d'; echo \$? > '$d/exit.code'; sleep 600"
  # The local screen stops wherever the line filled up, mid-screen: the
  # node log says when the visit has begun.
  for ((i = 0; i < 200; i++)); do
    grep -q " start: " "$d/node.log" 2>/dev/null && break
    sleep 0.05
  done
  pid=$(pgrep -f "^$build/mchurch 1 $d\$" || true)
  [ -n "$pid" ] || {
    fail "$driver: no door process"
    continue
  }

  # While its caller is on the line the door asks for the shortest slice.
  if slice_requests_taken; then
    slice=$(awk '$1 == "se.slice" { print $3 }' "/proc/$pid/sched")
    [ "$slice" = 100000 ] || fail "$driver: the door's slice is '$slice' ns, not 100000"
  fi

  # Answering the keys takes the processor; once the line is full the
  # door sleeps.
  for ((i = 0; i < 40; i++)); do
    a=$(cpu_ns "$pid")
    sleep 0.5
    b=$(cpu_ns "$pid")
    [ $((b - a)) -lt 5000000 ] && break
  done

  c1=$(clock_text)
  a=$(cpu_ns "$pid")
  t0=$(now_ns)
  sleep 3
  b=$(cpu_ns "$pid")
  t1=$(now_ns)
  c2=$(clock_text)
  cpu=$(awk -v c=$((b - a)) -v w=$((t1 - t0)) 'BEGIN { printf "%.3f", 100 * c / w }')
  echo "CPU of the stalled door over 3 s: $cpu% of a core"
  # Generous: a wait that spun on a millisecond's delay used 3 to 7%.
  awk -v c="$cpu" 'BEGIN { exit !(c < 1.0) }' || fail "$driver: stalled door used $cpu% of a core"
  [ -n "$c1" ] && [ "$c1" != "$c2" ] || fail "$driver: status clock stood still ($c1, $c2)"

  keys F7
  for ((i = 0; i < 40; i++)); do
    c3=$(clock_text)
    [ -n "$c3" ] && [ "$(minutes_of "$c3")" -gt "$(minutes_of "$c2")" ] && break
    sleep 0.05
  done
  [ "$(minutes_of "$c3")" -gt "$(minutes_of "$c2")" ] || fail "$driver: F7 did not act ($c2, $c3)"
  keys F1
  wait_for "F1 Help" 5 || fail "$driver: F1 did not act"

  t0=$(now_ns)
  tmux send-keys -t "$session" F10
  code=$(wait_exit "$d" 20) || fail "the door did not end"
  t1=$(now_ns)
  echo "F10 to the door's end: $(((t1 - t0) / 1000000)) ms"
  expect_eq "$driver: exit code" 0 "$code"
  grep -q "end: kicked off, exit code 0" "$d/node.log" || fail "$driver: $(cat "$d/node.log")"
  expect_eq "$driver: drop file lines" 14 "$(grep -c $'\r$' "$d/INFO.1")"

  # The caller reads what the line still held: the door had stopped at a
  # screen far short of the last one, and the goodbye, which found no
  # room, never came.
  touch "$work/resume-$driver"
  wait "$caller_pid" || fail "$driver: caller: $(cat "$work/caller.err")"
  shown=$(grep -aoF "What will it be" "$work/stall-$driver.rec" | wc -l)
  echo "entrance screens the caller got: $shown of $((screens + 1)) asked for"
  [ "$shown" -lt "$screens" ] || fail "$driver: the line never filled ($shown screens)"
  grep -qaF "Returning TO BBS" "$work/stall-$driver.rec" && fail "$driver: the goodbye was waited for"
  tmux kill-session -t "$session" 2>/dev/null || true
done
finish
