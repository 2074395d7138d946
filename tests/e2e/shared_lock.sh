#!/usr/bin/env bash
# The shared files' lock held by someone else: a read lock taken by another
# process, a node stopped with SIGSTOP while it holds the lock. The lock
# file is closed to other users; a door that waits for the lock stays
# alive (SIGTERM, SIGHUP, a hang-up, F10 and the time limit end the visit
# at once, the record saved) and uses next to no CPU; after its bound
# (MCHURCH_LOCK_TIMEOUT_MS) the step is dropped with a message to the
# caller and the sysop, nothing changed, and the visit goes on.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

old_ledger=$'19990101\r\nOld Visitor\r'
ticks_per_second=$(getconf CLK_TCK)

# new_case NAME: a host directory, caller on COM1 through the UART driver,
# an earlier day's ledger and a pot of 500; sets d.
new_case() {
  d=$work/$1
  remote_demo "$d" 1 INTERNAL
  printf '%s\n' "$old_ledger" >"$d/MCHURCH.DAT"
  printf '500\r\n' >"$d/MRKPOOR.POT"
}

# hold KIND: another process holds a KIND (read or write) lock on the case's
# lock file; sets holder.
hold() {
  rm -f "$d/holder.out"
  [ -e "$d/MCHURCH.LCK" ] || : >"$d/MCHURCH.LCK"
  "$build/lock_probe" --hold "$1" "$d/MCHURCH.LCK" >"$d/holder.out" 2>&1 &
  holder=$!
  local i
  for ((i = 0; i < 250; i++)); do
    grep -qx held "$d/holder.out" && return 0
    sleep 0.02
  done
  fail "$d: the holder never took the lock: $(cat "$d/holder.out")"
}
let_go() {
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}

# --- the lock file is closed to other users ----------------------------------
new_case mode
chmod 0711 "$work" "$d"
# An older door's lock file, open to everyone.
: >"$d/MCHURCH.LCK"
chmod 0666 "$d/MCHURCH.LCK"
# Each visit enters (a new day each time), which takes the lock.
printf '%s\n' "wait What will it be" "send E" "wait You step inside" "send T" \
  "wait Back to town you go!!" "send x" drain >"$d/script"
enter() {
  printf '%s\n' "$old_ledger" >"$d/MCHURCH.DAT"
  visit "$d" "$d/script"
  expect_eq "mode: exit code" 0 "$door_code"
}
enter
# Closed to what the church's mode (the pot's 0644 for owner and group:
# 0640) does not give: other users, and the group's writing.
expect_eq "mode: an old lock file closed to others" 640 "$(stat -c %a "$d/MCHURCH.LCK")"
# A new one gets the pot's mode for its owner and group.
chmod 0664 "$d/MRKPOOR.POT"
rm "$d/MCHURCH.LCK"
enter
expect_eq "mode: a new lock file" 660 "$(stat -c %a "$d/MCHURCH.LCK")"
chmod 0600 "$d/MRKPOOR.POT"
rm "$d/MCHURCH.LCK"
enter
expect_eq "mode: a new lock file beside a private pot" 600 "$(stat -c %a "$d/MCHURCH.LCK")"
chmod 0660 "$d/MCHURCH.LCK"
# Another user cannot even open it, so cannot hold its lock.
cp "$build/lock_probe" "$work/lock_probe"
chmod 0755 "$work/lock_probe"
if command -v setpriv >/dev/null && [ "$(id -u)" = 0 ]; then
  code=0
  timeout 5 setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$work/lock_probe" --hold read "$d/MCHURCH.LCK" >"$d/nobody.out" 2>&1 || code=$?
  expect_eq "mode: another user's read lock" 2 "$code"
  grep -qF "Permission denied" "$d/nobody.out" || fail "mode: $(cat "$d/nobody.out")"
else
  echo "NOTE: not root or no setpriv: another user's read lock not tried"
fi

# --- a read lock held elsewhere: the bound, then the message ------------------
new_case bound
hold read
printf '%s\n' "wait What will it be" "send E" "wait Nothing was changed" "mark waited" "sleep 500" \
  "wait Press any key" "send x" "wait You are wondering" "wait What will it be" "send T" \
  "wait head back home." "send x" drain >"$d/script"
start_node "$d" 1 "$d/script" MCHURCH_LOCK_TIMEOUT_MS=2000
started=$(date +%s%N)
wait_mark "$d" 1 waited 10 || fail "bound: the step was not dropped in time"
waited_ms=$((($(date +%s%N) - started) / 1000000))
ticks=$(cpu_ticks "$node_door")
finish_node "$node_door" "$node_caller"
let_go
expect_eq "bound: exit code" 0 "$node_door_code"
expect_eq "bound: caller" 0 "$node_caller_code"
[ "$node_caller_code" = 0 ] || tail -5 "$d/caller.1.err"
((waited_ms >= 2000)) || fail "bound: dropped after $waited_ms ms, before its 2000"
# A door that spun would have used the whole wait's CPU.
((ticks * 1000 / ticks_per_second < 300)) ||
  fail "bound: $ticks ticks of CPU while it waited about $waited_ms ms"
echo "bound: the step dropped after $waited_ms ms; the door's CPU from its start: $((ticks * 1000 / ticks_per_second)) ms"
grep -qF "MCHURCH.LCK was not had within" "$d/door.1.err" &&
  grep -qF "(held by process $holder)" "$d/door.1.err" ||
  fail "bound: the sysop was not told: $(cat "$d/door.1.err")"
expect_eq "bound: ledger" "$old_ledger" "$(cat "$d/MCHURCH.DAT")"
expect_eq "bound: pot" $'500\r' "$(cat "$d/MRKPOOR.POT")"
[ -e "$d/DDD.DAT" ] && fail "bound: DDD.DAT left"

# --- while it waits: signals and a hang-up end the visit at once ---------------
for kind in TERM HUP hangup; do
  new_case "while-$kind"
  hold read
  if [ "$kind" = hangup ]; then
    printf '%s\n' "wait What will it be" "send E" "sleep 600" "mark waiting" hangup >"$d/script"
  else
    printf '%s\n' "wait What will it be" "send E" "sleep 600" "mark waiting" drain >"$d/script"
  fi
  start_node "$d" 1 "$d/script"
  wait_mark "$d" 1 waiting 10 || fail "$kind: the caller never sent E"
  [ "$(cat "/proc/$node_door/comm" 2>/dev/null)" = mchurch ] || fail "$kind: the door is not waiting"
  started=$(date +%s%N)
  [ "$kind" = hangup ] || kill -"$kind" "$node_door"
  finish_node "$node_door" "$node_caller"
  ended_ms=$((($(date +%s%N) - started) / 1000000))
  let_go
  expect_eq "$kind while waiting: exit code" 0 "$node_door_code"
  # The watchdog's goodbye stays a second on the screen.
  ((ended_ms < 2500)) || fail "$kind while waiting: the door took $ended_ms ms to end"
  grep -qF "Carrier Dropped" "$d/door.1.err" || fail "$kind while waiting: $(cat "$d/door.1.err")"
  expect_eq "$kind while waiting: record saved by the watchdog" "0 0" \
    "$(record_u8 "$d/PLAYER.DAT" 0 155) $(record_u8 "$d/PLAYER.DAT" 0 170)"
  expect_eq "$kind while waiting: ledger" "$old_ledger" "$(cat "$d/MCHURCH.DAT")"
done

# --- the sysop's keys while it waits, in a terminal -----------------------------
keys_cases=(F10 F8)
if ! command -v tmux >/dev/null; then
  echo "NOTE: tmux is not installed: the sysop's keys are not tried"
  keys_cases=()
fi
for key in "${keys_cases[@]}"; do
  d=$work/keys-$key
  "$build/make_demo" "$d" >/dev/null
  printf '%s\n' "$old_ledger" >"$d/MCHURCH.DAT"
  hold read
  start_door "$d"
  wait_for "What will it be" || fail "$key: no entrance"
  keys E
  sleep 0.5
  # F10 sends the caller back; F8 takes two minutes each time, until none
  # is left and the time limit ends the visit.
  if [ "$key" = F10 ]; then keys F10; else for ((i = 0; i < 31; i++)); do keys F8; done; fi
  code=$(wait_exit "$d" 5) || fail "$key while waiting: the door did not end"
  let_go
  expect_eq "$key while waiting: exit code" 0 "$code"
  expect_eq "$key while waiting: ledger" "$old_ledger" "$(cat "$d/MCHURCH.DAT")"
  if [ "$key" = F8 ]; then
    expect_eq "F8 while waiting: record saved by the watchdog" "0 0" \
      "$(record_u8 "$d/PLAYER.DAT" 0 155) $(record_u8 "$d/PLAYER.DAT" 0 170)"
  fi
done

# --- a node stopped with SIGSTOP while it holds the lock ------------------------
new_case stopped
"$build/make_demo" "$d" --drop-only --node 2 --player 1 >/dev/null
sed -i "9s/.*/1\r/" "$d/INFO.2"
{
  echo "wait What will it be"
  echo "send E"
  for ((i = 0; i < 150; i++)); do
    printf '%s\n' "wait What will it be" "send G" "wait I'll give..." 'send 1\r' "wait Thank you." \
      "send x"
  done
  printf '%s\n' "wait What will it be" "send T" "wait Back to town you go!!" "send x" drain
} >"$d/gifts"
# On seed 2 none of the first 160 draws of the hall brings the orc, which
# would take the scripted gifts off their course.
seed=2 start_node "$d" 1 "$d/gifts"
gifts_door=$node_door gifts_caller=$node_caller
# Stopped at random moments until it is caught holding the lock.
caught=0
for ((try = 0; try < 500 && !caught; try++)); do
  sleep "0.00$((RANDOM % 10))"
  kill -STOP "$gifts_door" 2>/dev/null || break
  who=$("$build/lock_probe" "$d/MCHURCH.LCK" 2>&1 | sed -n 's/.*held by process \([0-9]*\).*/\1/p' || true)
  if [ "$who" = "$gifts_door" ]; then caught=1; else kill -CONT "$gifts_door"; fi
done
if ((caught)); then
  echo "a stopped node: node 1 stopped holding the lock after $try tries"
  printf '%s\n' "wait What will it be" "send E" "wait Nothing was changed" "wait Press any key" \
    "send x" "wait What will it be" "send T" "wait head back home." "send x" drain >"$d/second"
  start_node "$d" 2 "$d/second" MCHURCH_LOCK_TIMEOUT_MS=1500
  finish_node "$node_door" "$node_caller"
  expect_eq "a stopped node: the other node's exit code" 0 "$node_door_code"
  expect_eq "a stopped node: the other node's caller" 0 "$node_caller_code"
  grep -qF "Poor Tom" "$d/MCHURCH.DAT" && fail "a stopped node: the other node was let in"
  kill -CONT "$gifts_door"
else
  fail "a stopped node: node 1 was never caught holding the lock ($try tries)"
  kill -CONT "$gifts_door" 2>/dev/null || true
fi
finish_node "$gifts_door" "$gifts_caller"
expect_eq "a stopped node: its own exit code once it goes on" 0 "$node_door_code"
expect_eq "a stopped node: its caller" 0 "$node_caller_code"
[ "$node_caller_code" = 0 ] || tail -5 "$d/caller.1.err"
# Its gifts all went from the record to the pot, none lost.
expect_eq "a stopped node: gold in the record and the pot" 15500 \
  $(($(record_i32 "$d/PLAYER.DAT" 0 109) + $(tr -d '\r' <"$d/MRKPOOR.POT")))
expect_eq "a stopped node: the pot" 650 "$(tr -d '\r' <"$d/MRKPOOR.POT")"
# And the other node now gets in.
printf '%s\n' "wait What will it be" "send E" "wait You step inside" "send T" \
  "wait Back to town you go!!" "send x" drain >"$d/again"
start_node "$d" 2 "$d/again"
finish_node "$node_door" "$node_caller"
expect_eq "a stopped node: the other node later" 0 "$node_caller_code"

finish
