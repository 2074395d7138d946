#!/usr/bin/env bash
# scripts/play, as a new sysop runs it: it makes the demo directory and
# stands the sysop at the church entrance; T turns back and the door ends.
# timeout: 200
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
root=$(cd "$here/../.." && pwd)

demo_dir=$work/demo
tmux -u new-session -d -s "$session" -x 80 -y 25 \
  "MCHURCH_BUILD_DIR='$build' MCHURCH_DEMO_DIR='$demo_dir' '$root/scripts/play'; echo \$? > '$work/exit.code'; sleep 600"
wait_for "(E)nter MurkVale Church." 120 || fail "scripts/play did not reach the entrance"
pane | grep -qF "What will it be Sir Galen ?" || fail "no prompt for the demo player"
pane | tail -n1 | grep -qF "Galen Ashford" || fail "no status line"
keys T
wait_for "You turn back south and head back home." || fail "T at the entrance"
keys Space
code=$(wait_exit "$work" 10) || fail "scripts/play did not end"
expect_eq "exit code" 0 "$code"
[ -f "$demo_dir/PLAYER.DAT" ] || fail "no demo directory"
finish
