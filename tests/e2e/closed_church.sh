#!/usr/bin/env bash
# A visit the church's own files stop (MCHURCH.DAT or MRKPOOR.POT missing,
# a church directory the door's user may not write): the caller on the
# line gets one line saying the church cannot be entered right now before
# the line is handed back, while the sysop's report and the exit code stay
# as they were. A visit that goes well never shows the line, and a move of
# gold whose undoing the caller was told of adds no second word.
# timeout: 120
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

closed="The church cannot be entered right now."
stamp=$(today_stamp)

# new_case NAME: a host directory for a caller on COM1, with an earlier
# day's ledger and a pot of 500; sets d.
new_case() {
  d=$work/$1
  remote_demo "$d" 1 INTERNAL
  printf '19990101\r\nOld Visitor\r\n' >"$d/MCHURCH.DAT"
  printf '500\r\n' >"$d/MRKPOOR.POT"
}

# play SCRIPT-LINES...: the loopback caller plays them ($prefix, when set,
# is the command the door is started through).
play() {
  printf '%s\n' "$@" >"$d/script"
  # shellcheck disable=SC2086
  visit "$d" "$d/script" "" ${prefix:-}
}

# told WHAT CODE REPORT TIMES: the door's exit code and first report, and
# how many times the caller received the closed church's line.
told() {
  expect_eq "$1: exit code" "$2" "$door_code"
  expect_eq "$1: report" "$3" "$(grep -a -m1 '^Runtime error' "$d/door.err")"
  expect_eq "$1: the caller's line told" "$4" "$(grep -acF "$closed" "$d/caller.rec")"
  # Only what the line carried: never on the sysop's standard error.
  if grep -qaF "$closed" "$d/door.err"; then fail "$1: the caller's line went to standard error"; fi
  return 0
}

enter=("wait What will it be" "send E" "drain")

# The cases, each a setting-up and what follows:
#   name | set-up | exit code | report | times told
new_case ledger-missing
rm "$d/MCHURCH.DAT"
play "${enter[@]}"
told "MCHURCH.DAT missing" 2 "Runtime error 2: File not found (MCHURCH.DAT)" 1

new_case pot-missing
rm "$d/MRKPOOR.POT"
play "${enter[@]}"
told "MRKPOOR.POT missing on a new day" 2 "Runtime error 2: File not found (MRKPOOR.POT)" 1

# Today's ledger: the pot is read only at a gift, in the hall.
new_case pot-missing-in-hall
printf '%s\r\n' "$stamp" >"$d/MCHURCH.DAT"
rm "$d/MRKPOOR.POT"
play "wait What will it be" "send E" "wait What will it be" "send G" "wait I'll give..." \
  "send 250\r" drain
told "MRKPOOR.POT missing at a gift" 2 "Runtime error 2: File not found (MRKPOOR.POT)" 1

new_case good
play "wait What will it be" "send E" "wait What will it be" "send T" \
  "wait Back to town you go!!" "send x" drain
told "a good visit" 0 "" 0

# The disk fills while the caller types a gift: the move is undone and the
# caller told so, once.
if command -v prlimit >/dev/null; then
  new_case gift-undone
  limit_0() { prlimit --pid "$door_pid" --fsize=0:0; }
  printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send G" \
    "wait I'll give..." "mark cut" "sleep 300" "send 250\r" drain >"$d/script"
  visit "$d" "$d/script" limit_0
  told "a gift undone on a full disk" 101 "Runtime error 101: Disk write error (MCHURCH.JNL)" 0
  expect_eq "a gift undone: told once" 1 "$(grep -acF "nothing was changed" "$d/caller.rec")"
else
  echo "NOTE: prlimit is not installed: the gift undone on a full disk is not tried"
fi

# A directory the door's user may not write: the lock file cannot be made.
user="mchck$$"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
  useradd --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null; then
  trap 'userdel "$user" 2>/dev/null || true; tmux kill-session -t "$caller" 2>/dev/null || true; cleanup' EXIT
  uid=$(id -u "$user")
  door_for_others
  new_case unwritable
  chmod 0755 "$d"
  chmod 0666 "$d"/*
  prefix="setpriv --reuid=$uid --regid=$uid --clear-groups"
  play "${enter[@]}"
  prefix=
  told "an unwritable church directory" 5 "Runtime error 5: File access denied (MCHURCH.LCK)" 1
  [ -e "$d/MCHURCH.LCK" ] && fail "unwritable: a lock file was made"
else
  echo "SKIP: not root, no setpriv, or no user could be added: the unwritable directory is not tried"
fi

finish
