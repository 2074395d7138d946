#!/usr/bin/env bash
# README's wrapper script for a host game, as printed there, with its
# paths put where this test keeps its directories: started as a BBS starts
# a door (the caller's connection open as descriptor 3, the node number as
# the argument), it runs a whole visit in the church's directory, logs it,
# and gives the host game the door's exit code and drop file back.
# timeout: 60
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"

source_dir=${MCHURCH_SOURCE_DIR:-$here/../..}
d=$work/bbs
mkdir -p "$d/church" "$d/log"
"$build/make_demo" "$d/game" >/dev/null
sed -i "9s/.*/1\r/" "$d/game/INFO.1"
mv "$d/game/MCHURCH.DAT" "$d/game/MRKPOOR.POT" "$d/church/"
ln -s "$d/game/LOGNOW.TXT" "$d/church/LOGNOW.TXT"

# The script is the indented block from "#!/bin/sh" to its exec line.
awk '/^       #!\/bin\/sh$/ { on = 1 } on { print substr($0, 8) } on && /^exec / { exit }' \
  "$source_dir/README.md" >"$work/readme-wrapper.sh"
grep -q '^exec /usr/bin/mchurch "\$1" /bbs/game$' "$work/readme-wrapper.sh" ||
  fail "README has no wrapper script ending in exec: $(cat "$work/readme-wrapper.sh")"
sed -e "s|/bbs/church|$d/church|g; s|/bbs/game|$d/game|g" \
  -e "s|/usr/bin/mchurch|$build/mchurch|g; s|/var/log/mchurch|$d/log|g" \
  "$work/readme-wrapper.sh" >"$d/mchurch.sh"
chmod +x "$d/mchurch.sh"

# The draws fixed: an orc met by chance in the hall would take the scripted
# caller's keys.
export MCHURCH_SEED=7
visit_script >"$work/visit"
start_caller "$work/visit" "$work/caller.rec"
code=0
# As a BBS starts it: somewhere else, the caller's socket on descriptor 3.
(cd / && exec setsid "$d/mchurch.sh" 1 3<>"/dev/tcp/127.0.0.1/$caller_port" </dev/null \
  >"$work/door.out" 2>&1) || code=$?
caller_code=0
wait "$caller_pid" || caller_code=$?
expect_eq "the door's exit code" 0 "$code"
expect_eq "the caller's script" 0 "$caller_code"
grep -qaF "Back to town you go!!" "$work/caller.rec" || fail "the caller did not see the visit's end"
grep -q " node 1 start: caller Galen Ashford, UART on COM1, fd 3 raw" "$d/log/node-1.log" ||
  fail "node log: $(cat "$d/log/node-1.log" 2>&1)"
grep -q " node 1 end: normal, exit code 0" "$d/log/node-1.log" || fail "node log end"
expect_eq "the pot after a gift of 250" $'10250\r' "$(cat "$d/church/MRKPOOR.POT")"
grep -qaF "Sir Galen" "$d/church/MCHURCH.DAT" || fail "the ledger was not kept in the church"
expect_eq "drop file lines" 14 "$(grep -c $'\r$' "$d/game/INFO.1")"
finish
