#!/usr/bin/env bash
# A caller in a terminal of today: a real telnet client in a UTF-8 tmux on a
# listen:...,utf8 line. Each new screen starts on a cleared terminal, so the
# caller's pane shows exactly what the sysop's screen shows above the status
# line, nothing of the screens before; and Backspace, which the terminal
# sends as DEL (7Fh), corrects an amount being typed.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
need_telnet

d=$work/telnet
remote_demo "$d"
port=$(free_port 23381 23450)
start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port,utf8" MCHURCH_SEED=3
telnet_to_entrance "$port"

caller_keys E
caller_wait "You step inside the church and look around." || fail "E from the caller"
same_screen "hall"
caller_pane | grep -qF "You are wondering" && fail "the entrance was not cleared"

caller_keys G
caller_wait "I'll give..." || fail "G from the caller"
same_screen "offering"
# 50, two Backspaces as the terminal sends them (DEL), 20, Enter.
tmux send-keys -t "$caller" -l 50
sleep 0.1
tmux send-keys -t "$caller" -H 7f 7f
sleep 0.1
tmux send-keys -t "$caller" -l 20
sleep 0.1
caller_wait "I'll give... 20" || fail "the two Backspaces did not erase 50"
caller_keys Enter
caller_wait "The Poor Pot now has 10020 Gold Pieces, Thank you." || fail "the gift was not 20"
caller_pane | grep -qF "You have to give something." && fail "the amount was read as nothing"
same_screen "the gift"

caller_keys x
caller_wait "What else do you wish to do?" || fail "no hall after the gift"
same_screen "the hall again"
caller_pane | grep -qF "Offering to the Poor" && fail "the offering was not cleared"

caller_keys T
caller_wait "Back to town you go!!" || fail "T from the caller"
caller_keys x
code=$(wait_exit "$d") || fail "the door did not end"
expect_eq "exit code" 0 "$code"
expect_eq "gold after giving" 14980 "$(record_i32 "$d/PLAYER.DAT" 0 109)"
expect_eq "pot" "$(printf '10020\r\n')" "$(cat "$d/MRKPOOR.POT")"
finish
