#!/usr/bin/env bash
# A caller who types far ahead (a paste, a key held down): 20,000 keys sent
# at once at the entrance, none of its choices, on a socket pair (fd:N), a
# pty and a telnet listen: line, through each driver. Every key is answered
# with its entrance screen, nothing is reported lost, and the visit ends as
# a carrier loss when the caller hangs up.
# timeout: 240
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
keys=20000
for driver in INTERNAL FOSSIL; do
  for line in pair pty listen; do
    d=$work/$driver-$line
    remote_demo "$d" 1 "$driver"
    got=$(/usr/bin/python3 "$here/typed_ahead.py" "$build" "$d" "$line" "$keys" 2>&1) || true
    expect_eq "$driver on a $line: screens and exit code" "screens $keys exit 0" "$got"
    grep -q "LineError" "$d/node.log" && fail "$driver on a $line: the node log reports a line error"
    grep -qE "end: carrier lost .*exit code 0$" "$d/node.log" ||
      fail "$driver on a $line: the visit did not end as a carrier loss: $(tail -n1 "$d/node.log")"
  done
done
finish
