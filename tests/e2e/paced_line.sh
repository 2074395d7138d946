#!/usr/bin/env bash
# ",pace": a loopback caller measures the bytes a second of a paced line in
# steady output (it asks for enough screens to keep the line busy), at
# three speeds through each driver. The line must never run faster than its
# speed (10% over any 2 s, a bound a slow machine cannot break), and must
# not fall far below it: the door used to wake only when its status clock
# changed, and sent a fifth of the speed. The exact figures are printed.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"

for run in "INTERNAL 2400" "FOSSIL 2400" "INTERNAL 19200" "FOSSIL 19200" "INTERNAL 115200" \
  "FOSSIL 115200"; do
  read -r driver baud <<<"$run"
  rate=$((baud / 10)) # bytes a second at 8N1
  d=$work/pace-$driver-$baud
  remote_demo "$d" 1 "$driver"
  # Each key at the entrance draws it again (some 700 bytes): enough keys
  # for twice the time measured.
  {
    echo "wait What will it be"
    echo "send $(head -c $((rate * 6 / 700 + 2)) /dev/zero | tr '\0' x)"
    echo "rate 3000"
    echo "hangup"
  } >"$work/pace.script"
  rm -f "$work/caller.port"
  "$build/loopback_caller" --timeout 30 "$work/pace.script" >"$work/caller.port" \
    2>"$work/caller.err" &
  caller_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$work/caller.port" ] && break
    sleep 0.05
  done
  port=$(head -n1 "$work/caller.port")
  run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$port,pace,baud=$baud"
  wait "$caller_pid" || fail "$run: caller: $(cat "$work/caller.err")"
  read -r _ overall low high < <(grep '^rate ' "$work/caller.port")
  echo "$driver $baud baud ($rate bytes/s): $overall bytes/s over 3 s; 2 s windows $low to $high"
  awk -v h="$high" -v r="$rate" 'BEGIN { exit !(h <= r * 1.10) }' ||
    fail "$run: faster than the line ($high bytes/s over 2 s)"
  awk -v l="$low" -v r="$rate" 'BEGIN { exit !(l >= r * 0.5) }' ||
    fail "$run: far below the line's speed ($low bytes/s over 2 s)"
done
finish
