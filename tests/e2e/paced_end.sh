#!/usr/bin/env bash
# ",pace" to the last byte: at 300 baud the time limit comes while the
# first screens are still on their way. What is queued then goes at the
# line's pace for the end-of-visit drain's bound and the rest is dropped:
# the caller never receives more than the pace's bytes a second (10% over
# any 2 s), through either driver, and receives the start of what the visit
# sends on an unpaced line, not all of it.
# timeout: 90
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"

baud=300
rate=$((baud / 10))
for driver in INTERNAL FOSSIL; do
  # What the visit sends on an unpaced line, up to the entrance's prompt:
  # with time to spare, so that all of it comes whatever the machine's load.
  d=$work/full-$driver
  remote_demo "$d" 1 "$driver"
  printf '%s\n' "wait What will it be" hangup >"$work/full.script"
  start_caller "$work/full.script" "$work/full-$driver.bytes"
  run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$caller_port"
  wait "$caller_pid" || fail "$driver: unpaced caller: $(cat "$work/caller.err")"
  full=$(stat -c %s "$work/full-$driver.bytes")

  # The paced visit with no minutes left: its time runs out at the first
  # tick of the clock, while the start-up screens are queued. A door that
  # reaches that tick before its first byte (a loaded machine) has nothing
  # queued and sends nothing, rightly; the visit is then made again (three
  # times at most), as there is nothing for the drain to pace.
  for ((try = 0; try < 3; try++)); do
    d=$work/end-$driver-$try
    remote_demo "$d" 1 "$driver"
    sed -i "5s/.*/0\r/" "$d/INFO.1"
    {
      echo "rate 9000"
      echo "drain"
    } >"$work/end.script"
    start_caller "$work/end.script" "$work/end-$driver.bytes"
    run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$caller_port,pace,baud=$baud" "MCHURCH_LOG=$d/node-%n.log"
    wait "$caller_pid" || fail "$driver: caller: $(cat "$work/caller.err")"
    got=$(stat -c %s "$work/end-$driver.bytes")
    [ "$got" -gt 0 ] && break
    echo "$driver: the time ran out before the first byte; the visit is made again"
  done
  grep -q 'end: time limit' "$d/node-1.log" || fail "$driver: the visit did not end at the time limit: $(cat "$d/node-1.log")"
  read -r _ overall low high < <(grep '^rate ' "$work/caller.port")
  echo "$driver $baud baud ($rate bytes/s): $got of $full bytes; 2 s windows $low to $high bytes/s"
  awk -v h="$high" -v r="$rate" 'BEGIN { exit !(h <= r * 1.10) }' ||
    fail "$driver: faster than the line at the end ($high bytes/s over 2 s)"
  [ "$got" -gt 0 ] && [ "$got" -lt "$full" ] ||
    fail "$driver: $got bytes of $full came, not the start with the rest dropped"
  cmp -s "$work/end-$driver.bytes" <(head -c "$got" "$work/full-$driver.bytes") ||
    fail "$driver: what came is not the start of what the visit sends"
done
finish
