#!/usr/bin/env bash
# A door on listen: whose caller has not come yet, in tmux: the sysop's
# screen says what the door waits for (the address and port, and for how
# long) and counts the time down; F10, SIGTERM and SIGHUP end the wait at
# once, long before it would run out; a caller who comes later gets the
# entrance, the visit's start logged after the wait. A wait that ends with
# nobody on the line (F10, a signal, its limit) gives the drop file back
# its minutes as they were. The watch's listing shows the wait as such,
# with the wait's time left, and then the caller's address.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux

port=$(free_port 24300 24399)
# start_listening NAME: a door waiting for a caller on $port for ten minutes,
# having waited more than a second (so a clock that counted the wait as the
# caller's time would show it).
start_listening() {
  d=$work/listen-$1
  remote_demo "$d" 1
  start_door "$d" "MCHURCH_COM1=listen:$port" MCHURCH_LISTEN_TIMEOUT_MS=600000 \
    "MCHURCH_LOG=$d/node.log" "MCHURCH_WATCH=$work/watch"
  wait_for "Waiting for a caller on COM1: listen 127.0.0.1:$port telnet" ||
    fail "$1: the wait is not shown"
  wait_for "for up to 10 minutes; F10 stops the wait." || fail "$1: its time is not shown"
  wait_for "minutes left" || fail "$1: no time left shown"
  pid=$(pgrep -f "^$build/mchurch 1 $d\$" || true)
  sleep 1.5
}

# minutes_back NAME: the drop file holds the 60 minutes it gave the door.
minutes_back() {
  expect_eq "$1: minutes written back" 60 "$(sed -n 5p "$d/INFO.1" | tr -d '\r')"
}

# ended NAME MESSAGE: the door ended by itself, the wait named in the log.
ended() {
  local code
  code=$(wait_exit "$d" 5) || fail "the door did not end"
  expect_eq "$1: exit code" 0 "$code"
  grep -q "message: $2" "$d/node.log" || fail "$1: log: $(cat "$d/node.log")"
  grep -q "end: stopped before the visit began, exit code 0" "$d/node.log" ||
    fail "$1: log end: $(tail -n1 "$d/node.log")"
  expect_eq "$1: drop file lines" 14 "$(grep -c $'\r$' "$d/INFO.1")"
  minutes_back "$1"
}

start_listening F10
keys F10
ended F10 "The sysop ended the wait for a caller."

for sig in TERM HUP; do
  start_listening "SIG$sig"
  kill -s "$sig" "$pid"
  ended "SIG$sig" "A signal ended the wait for a caller."
done

# The wait's limit, with nobody calling: a line that could not be made.
d=$work/listen-limit
remote_demo "$d" 1
start_door "$d" "MCHURCH_COM1=listen:$port" MCHURCH_LISTEN_TIMEOUT_MS=2000 \
  "MCHURCH_LOG=$d/node.log"
code=$(wait_exit "$d" 15) || fail "limit: the door did not end"
expect_eq "limit: exit code" 0 "$code"
grep -q "The line of COM1 could not be made: listen 127.0.0.1:$port telnet: no caller within 2000 ms" \
  "$d/node.log" || fail "limit: log: $(cat "$d/node.log")"
minutes_back limit

# A caller who comes after the door has waited a while.
start_listening caller
listing=$("$build/mchurch-watch" --once "$work/watch")
grep -qE '^1 +Galen Ashford +waiting for a caller +(10:00|9:[0-5][0-9]) +UART COM1, listen 127\.0\.0\.1:'"$port"' telnet$' \
  <<<"$listing" || fail "the listing during the wait: $listing"
sleep 2
exec 3<>"/dev/tcp/127.0.0.1/$port"
wait_for "What will it be Sir Galen ?" || fail "caller: no entrance"
listing=$("$build/mchurch-watch" --once "$work/watch")
grep -qE '^1 +Galen Ashford +the entrance +[0-9]+:[0-9]{2} +[0-9]+:[0-9]{2} +from 127\.0\.0\.1:[0-9]+, UART COM1, ' \
  <<<"$listing" || fail "the listing with the caller there: $listing"
echo "status clock at the entrance, the caller having come 2 s late: $(pane | tail -n1 | grep -oE '[0-9]+:[0-9]{2} *$')"
printf 'T' >&3
wait_for "You turn back south and head back home." || fail "caller: T not taken"
printf 'x' >&3
code=$(wait_exit "$d" 10) || fail "the door did not end"
expect_eq "caller: exit code" 0 "$code"
exec 3<&-
grep -q "message: Waiting for a caller on COM1" "$d/node.log" || fail "caller: the wait not logged"
waited=$(grep -n "message: Waiting" "$d/node.log" | cut -d: -f1)
started=$(grep -n " start: caller Galen Ashford" "$d/node.log" | cut -d: -f1)
[ -n "$waited" ] && [ -n "$started" ] && [ "$started" -gt "$waited" ] ||
  fail "caller: log: $(cat "$d/node.log")"
grep -q "end: normal, exit code 0" "$d/node.log" || fail "caller: log end: $(tail -n1 "$d/node.log")"
finish
