#!/usr/bin/env bash
# A door sent SIGINT or SIGQUIT (a BBS shutting down, a sysop's script) in
# the middle of a visit, in a real terminal (tmux): it ends the visit as
# SIGTERM does, with exit code 0, the record saved (the gift made before
# the signal is in PLAYER.DAT), the drop file written back and the node
# log telling which signal it was; and the terminal is given back, its
# modes as before and the alternate screen left.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux

# On seed 2 the hall's first draws bring no orc, so the visit goes where
# the keys lead it.
for sig in INT QUIT TERM; do
  d=$work/sig-$sig
  "$build/make_demo" "$d" >/dev/null
  rm -f "$d/exit.code"
  tmux kill-session -t "$session" 2>/dev/null || true
  # After the door: the terminal's modes as the shell then has them.
  tmux -u new-session -d -s "$session" -x 80 -y 25 \
    "cd '$d' && MCHURCH_SEED=2 MCHURCH_LOG='$d/node.log' '$build/mchurch' 1 '$d'; echo \$? > '$d/exit.code'; \
     stty -a > '$d/stty.txt'; sleep 600"
  wait_for "What will it be Sir Galen ?" || fail "SIG$sig: entrance not shown"
  keys E
  wait_for "You step inside the church and look around." || fail "SIG$sig: hall not reached"
  keys G
  wait_for "I'll give..." || fail "SIG$sig: giving screen"
  type_text "250"
  keys Enter
  wait_for "Thank you." || fail "SIG$sig: gift not taken"
  pid=$(pgrep -f "^$build/mchurch 1 $d\$" || true)
  [ -n "$pid" ] || fail "SIG$sig: no door process"
  kill -s "$sig" "$pid"
  code=$(wait_exit "$d" 15) || fail "the door did not end"
  expect_eq "SIG$sig: exit code" 0 "$code"
  expect_eq "SIG$sig: gold saved" 14750 "$(record_i32 "$d/PLAYER.DAT" 0 109)"
  expect_eq "SIG$sig: drop file lines" 14 "$(grep -c $'\r$' "$d/INFO.1")"
  expect_eq "SIG$sig: minutes written back" 59 "$(sed -n 5p "$d/INFO.1" | tr -d '\r')"
  grep -q "end: carrier lost (SIG$sig), exit code 0" "$d/node.log" ||
    fail "SIG$sig: log: $(tail -n1 "$d/node.log")"
  for ((i = 0; i < 40; i++)); do
    [ -s "$d/stty.txt" ] && break
    sleep 0.05
  done
  for mode in icanon echo isig icrnl; do
    grep -qE "(^| )$mode( |$)" "$d/stty.txt" || fail "SIG$sig: terminal left without $mode"
  done
  expect_eq "SIG$sig: alternate screen" 0 "$(tmux display -p -t "$session" '#{alternate_on}')"
done
finish
