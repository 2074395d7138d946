#!/usr/bin/env bash
# The files failing under the door: PLAYER.DAT, MCHURCH.DAT, MRKPOOR.POT and
# LOGNOW.TXT missing, unreadable (a directory in their place), read-only
# (immutable, where chattr is allowed), a record number past the end, and a
# full disk (a file size limit, so writes fail as on a full disk). Each ends
# with its DOS error number and report, damages no file, and in a terminal
# gives the sysop's shell back as it was.
# timeout: 100
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

stamp=$(today_stamp)
old_ledger=$'19990101\r\nOld Visitor\r\n'

can_chattr=1
probe=$work/chattr.probe
touch "$probe"
if ! chattr +i "$probe" 2>/dev/null; then
  can_chattr=0
  echo "NOTE: chattr +i is not available or not permitted here: read-only cases skipped"
fi
chattr -i "$probe" 2>/dev/null || true
can_limit=1
if ! command -v prlimit >/dev/null; then
  can_limit=0
  echo "NOTE: prlimit is not installed: the cases that fill the disk mid-visit are skipped"
fi

# Immutable files are made writable again before the work directory goes.
immutable=()
release() {
  local f
  for f in "${immutable[@]}"; do chattr -i "$f" 2>/dev/null || true; done
  cleanup
}
trap release EXIT
make_immutable() {
  chattr +i "$1"
  immutable+=("$1")
}

# new_case NAME: a host directory for a caller on COM1 through the UART
# driver, with a ledger of an earlier day and a pot of 500; sets d.
new_case() {
  d=$work/$1
  remote_demo "$d" 1 INTERNAL
  printf '%s' "$old_ledger" >"$d/MCHURCH.DAT"
  printf '500\r\n' >"$d/MRKPOOR.POT"
}

# Caller scripts: entering; entering and confessing; the whole visit with
# a gift. "mark cut" then a pause gives the test the moment to act.
enter=("wait What will it be" "send E" "drain")
confess=("wait What will it be" "send E" "wait What will it be" "send C"
  "wait Please, Tell me your sins." "send I ate the last bread\r" "drain")

# expect_fault NAME CODE REPORT: the door's exit code and its report on
# standard error (the first report there: the cause), then every file that
# is not in CHANGED (an array) byte for byte as in the snapshot.
expect_fault() {
  local what=$1 code=$2 report=$3 f base keep
  expect_eq "$what: exit code" "$code" "$door_code"
  expect_eq "$what: report" "$report" "$(grep -a -m1 '^Runtime error' "$d/door.err")"
  for f in "$d"/before/*; do
    base=${f##*/}
    keep=1
    for c in "${changed[@]}"; do [ "$c" = "$base" ] && keep=0; done
    ((keep)) && unchanged "$d" "$what" "$base"
  done
  [ -e "$d/DDD.DAT" ] && fail "$what: DDD.DAT left behind"
  local left
  left=$(find "$d" -maxdepth 1 -name '.?*' -printf '%f ')
  [ -z "$left" ] || fail "$what: temporary files left: $left"
  return 0
}

# play SCRIPT-LINES...: writes the script and plays it (with $action and
# $prefix, when set).
play() {
  printf '%s\n' "$@" >"$d/script"
  # shellcheck disable=SC2086
  visit "$d" "$d/script" "${action:-}" ${prefix:-}
}

# --- PLAYER.DAT ------------------------------------------------------------
new_case player-missing
rm "$d/PLAYER.DAT"
snapshot "$d"
changed=(INFO.1)
play drain
expect_fault "missing PLAYER.DAT" 2 "Runtime error 2: File not found ($d/PLAYER.DAT)"
[ -e "$d/PLAYER.DAT" ] && fail "missing PLAYER.DAT: created"
expect_eq "missing PLAYER.DAT: drop file lines" 14 "$(grep -c $'\r$' "$d/INFO.1")"

new_case player-directory
rm "$d/PLAYER.DAT"
mkdir "$d/PLAYER.DAT"
snapshot "$d"
play drain
expect_fault "PLAYER.DAT a directory" 5 "Runtime error 5: File access denied ($d/PLAYER.DAT)"

if ((can_chattr)); then
  new_case player-immutable
  snapshot "$d"
  make_immutable "$d/PLAYER.DAT"
  play drain
  expect_fault "read-only PLAYER.DAT" 5 "Runtime error 5: File access denied ($d/PLAYER.DAT)"
fi

new_case player-past-the-end
sed -i "1s/.*/5\r/" "$d/INFO.1"  # five records: 0 to 4
snapshot "$d"
play drain
expect_fault "record past the end" 100 "Runtime error 100: Disk read error ($d/PLAYER.DAT)"

# The disk fills during the visit: the record's write at the end is cut
# short after its first 100 bytes (the hit points the confession restored
# lie there, the gold given lies beyond). The record must stay whole.
if ((can_limit)); then
  new_case player-full
  snapshot "$d"
  changed=(INFO.1 MCHURCH.DAT MRKPOOR.POT LOGNOW.TXT)
  limit_100() { prlimit --pid "$door_pid" --fsize=100:100; }
  action=limit_100
  play "wait What will it be" "send E" "wait What will it be" "send C" \
    "wait Please, Tell me your sins." "send I ate the last bread\r" "wait Go in peace" "send x" \
    "wait What else do you wish to do?" "send G" "wait I'll give..." "send 250\r" \
    "wait Thank you." "send x" "wait What else do you wish to do?" "send T" \
    "wait Back to town you go!!" "mark cut" "sleep 300" "send x" drain
  action=
  changed+=(PLAYER.DAT)
  expect_fault "disk full saving the record" 101 "Runtime error 101: Disk write error ($d/PLAYER.DAT)"
  expect_eq "disk full saving the record: pot" $'750\r' "$(cat "$d/MRKPOOR.POT")"
  # The record stays whole: as the gift wrote it in place (the confession's
  # hit points and the gold given), the end's save having been undone.
  case_dir=$d
  record_with "$d/gift.rec" "72:i16=180" "109:i32=14750"
  cmp -s "$d/gift.rec" <(head -c 236 "$d/PLAYER.DAT") ||
    fail "disk full saving the record: record 0 is not as the gift left it"
fi

# --- MCHURCH.DAT -----------------------------------------------------------
changed=(INFO.1 PLAYER.DAT)
new_case ledger-missing
rm "$d/MCHURCH.DAT"
snapshot "$d"
play "${enter[@]}"
expect_fault "missing MCHURCH.DAT" 2 "Runtime error 2: File not found (MCHURCH.DAT)"
[ -e "$d/MCHURCH.DAT" ] && fail "missing MCHURCH.DAT: created"

new_case ledger-directory
rm "$d/MCHURCH.DAT"
mkdir "$d/MCHURCH.DAT"
snapshot "$d"
play "${enter[@]}"
expect_fault "MCHURCH.DAT a directory" 5 "Runtime error 5: File access denied (MCHURCH.DAT)"

if ((can_chattr)); then
  # Today's ledger without the caller: the name cannot be added.
  new_case ledger-immutable
  printf '%s\r\nWren\r\n' "$stamp" >"$d/MCHURCH.DAT"
  snapshot "$d"
  make_immutable "$d/MCHURCH.DAT"
  play "${enter[@]}"
  expect_fault "read-only MCHURCH.DAT" 5 "Runtime error 5: File access denied (MCHURCH.DAT)"

  # An earlier day's ledger cannot be started anew: the pot is not
  # refilled either, so the next visit still finds the new day.
  new_case ledger-immutable-new-day
  printf '0\r\n' >"$d/MRKPOOR.POT"
  snapshot "$d"
  make_immutable "$d/MCHURCH.DAT"
  changed=(INFO.1 PLAYER.DAT MRKPOOR.POT)
  play "${enter[@]}"
  expect_fault "read-only MCHURCH.DAT on a new day" 5 "Runtime error 5: File access denied (MCHURCH.DAT)"
  # The refill comes first and stays: the next visit finds a full pot.
  expect_eq "read-only MCHURCH.DAT on a new day: pot" 10000 "$(cat "$d/MRKPOOR.POT")"
  changed=(INFO.1 PLAYER.DAT)
fi

# A ledger that reaches the size limit: the caller's name would go only
# partly in.
if ((can_limit)); then
  new_case ledger-full
  {
    printf '%s\r\n' "$stamp"
    for ((i = 0; i < 200; i++)); do printf 'Visitor %03d\r\n' "$i"; done
  } >"$d/MCHURCH.DAT"
  truncate -s 2395 "$d/MCHURCH.DAT"
  printf '\r\n' >>"$d/MCHURCH.DAT"
  snapshot "$d"
  prefix="prlimit --fsize=2400:2400"
  play "${enter[@]}"
  prefix=
  expect_fault "disk full adding to MCHURCH.DAT" 101 "Runtime error 101: Disk write error (MCHURCH.DAT)"
fi

# --- MRKPOOR.POT ------------------------------------------------------------
new_case pot-missing
rm "$d/MRKPOOR.POT"
snapshot "$d"
play "${enter[@]}"
expect_fault "missing MRKPOOR.POT" 2 "Runtime error 2: File not found (MRKPOOR.POT)"
[ -e "$d/MRKPOOR.POT" ] && fail "missing MRKPOOR.POT: created"

new_case pot-directory
rm "$d/MRKPOOR.POT"
mkdir "$d/MRKPOOR.POT"
snapshot "$d"
play "${enter[@]}"
expect_fault "MRKPOOR.POT a directory" 5 "Runtime error 5: File access denied (MRKPOOR.POT)"

if ((can_chattr)); then
  # An empty pot on a new day cannot be refilled.
  new_case pot-immutable
  printf '0\r\n' >"$d/MRKPOOR.POT"
  snapshot "$d"
  make_immutable "$d/MRKPOOR.POT"
  play "${enter[@]}"
  expect_fault "read-only MRKPOOR.POT" 5 "Runtime error 5: File access denied (MRKPOOR.POT)"
fi

# The disk fills while the caller types a gift.
if ((can_limit)); then
  new_case pot-full
  snapshot "$d"
  changed=(INFO.1 MCHURCH.DAT)
  limit_0() { prlimit --pid "$door_pid" --fsize=0:0; }
  action=limit_0
  play "wait What will it be" "send E" "wait What will it be" "send G" "wait I'll give..." \
    "mark cut" "sleep 300" "send 250\r" drain
  action=
  # The gift's first write is its journal: the move stops there, nothing
  # changed, and the caller is told.
  expect_fault "disk full writing a gift" 101 "Runtime error 101: Disk write error (MCHURCH.JNL)"
  grep -qaF "nothing was changed" "$d/caller.rec" || fail "disk full writing a gift: the caller was not told"
  # The record cannot be saved on the same full disk: the sysop is told.
  grep -qxF "Runtime error 101: Disk write error ($d/PLAYER.DAT)" "$d/door.err" ||
    fail "disk full writing a gift: no report for the record: $(cat "$d/door.err")"
  changed=(INFO.1 PLAYER.DAT)
fi

# --- LOGNOW.TXT -------------------------------------------------------------
changed=(INFO.1 PLAYER.DAT MCHURCH.DAT MRKPOOR.POT)
new_case news-missing
rm "$d/LOGNOW.TXT"
snapshot "$d"
play "${confess[@]}"
expect_fault "missing LOGNOW.TXT" 2 "Runtime error 2: File not found (LOGNOW.TXT)"
[ -e "$d/LOGNOW.TXT" ] && fail "missing LOGNOW.TXT: created"

new_case news-directory
rm "$d/LOGNOW.TXT"
mkdir "$d/LOGNOW.TXT"
snapshot "$d"
play "${confess[@]}"
expect_fault "LOGNOW.TXT a directory" 5 "Runtime error 5: File access denied (LOGNOW.TXT)"

if ((can_chattr)); then
  new_case news-immutable
  snapshot "$d"
  make_immutable "$d/LOGNOW.TXT"
  play "${confess[@]}"
  expect_fault "read-only LOGNOW.TXT" 5 "Runtime error 5: File access denied (LOGNOW.TXT)"
fi

if ((can_limit)); then
  # News that reaches the size limit: the confession would go only partly in.
  new_case news-full
  head -c 2380 /dev/zero | tr '\0' 'n' >>"$d/LOGNOW.TXT"
  snapshot "$d"
  prefix="prlimit --fsize=2450:2450"
  play "${confess[@]}"
  prefix=
  expect_fault "disk full adding to LOGNOW.TXT" 101 "Runtime error 101: Disk write error (LOGNOW.TXT)"

  # A full disk that also refuses the drop file at the end (a long host
  # status line makes it the largest file written): the news's error
  # number stands, and the old drop file stays whole.
  new_case news-and-drop-file-full
  sed -i "13s/.*/$(head -c 255 /dev/zero | tr '\0' 's')\r/" "$d/INFO.1"
  head -c 400 /dev/zero | tr '\0' 'n' >>"$d/LOGNOW.TXT"
  snapshot "$d"
  changed=(PLAYER.DAT MCHURCH.DAT MRKPOOR.POT)
  prefix="prlimit --fsize=300:300"
  play "${confess[@]}"
  prefix=
  expect_fault "disk full for the news and the drop file" 101 \
    "Runtime error 101: Disk write error (LOGNOW.TXT)"
  # The record is saved (it fits) with nothing changed by the confession.
  unchanged "$d" "disk full for the news and the drop file" PLAYER.DAT
  # The drop file's own report follows, naming it, and it is not called
  # missing.
  expect_eq "disk full for the news and the drop file: the reports" \
    "Runtime error 101: Disk write error (LOGNOW.TXT)|Runtime error 101: Disk write error ($d\\INFO.1)" \
    "$(grep -a '^Runtime error' "$d/door.err" | paste -sd '|')"
  grep -qaF "NOT ** found" "$d/door.err" && fail "disk full for the news and the drop file: called missing"

  # Only the drop file meets the full disk, at the end of a visit that
  # wrote nothing else (the caller turned back at the door): the kit's own
  # stop, exit code 0, with the file's report; the host's old drop file
  # stays whole.
  new_case drop-file-full
  sed -i "13s/.*/$(head -c 255 /dev/zero | tr '\0' 's')\r/" "$d/INFO.1"
  snapshot "$d"
  changed=()
  prefix="prlimit --fsize=300:300"
  play "wait What will it be" "send T" "wait head back home" "send x" drain
  prefix=
  expect_fault "disk full for the drop file" 0 "Runtime error 101: Disk write error ($d\\INFO.1)"
  grep -qaF "NOT ** found" "$d/door.err" && fail "disk full for the drop file: called missing"

  # No file may grow at all: the first write of the visit (the scratch
  # file) fails, and nothing is left half-done.
  new_case disk-full
  snapshot "$d"
  changed=()
  prefix="prlimit --fsize=0:0"
  play "${enter[@]}"
  prefix=
  expect_fault "disk full from the start" 101 "Runtime error 101: Disk write error (DDD.DAT)"
fi

# --- in the sysop's terminal: the shell comes back as it was ----------------
if command -v tmux >/dev/null; then
  # tmux_fault NAME REPORT [ACTION-BEFORE-E]: a local visit from an
  # interactive shell in tmux; E at the entrance meets the fault.
  tmux_fault() {
    local what=$1 report=$2 before=${3:-}
    tmux kill-session -t "$session" 2>/dev/null || true
    tmux -u new-session -d -s "$session" -x 80 -y 25 "env PS1='fault-shell\$ ' bash --norc --noprofile -i"
    wait_for 'fault-shell$' || fail "$what: no shell"
    type_text "stty -g >'$d/stty.before'; cd '$d' && '$build/mchurch' 1 '$d'; echo \"exit=\$?\"; stty -g >'$d/stty.after'"
    keys Enter
    wait_for "What will it be" || fail "$what: no entrance"
    [ -n "$before" ] && $before
    keys E
    wait_for "exit=" 15 || fail "$what: the door did not end"
    # The shell's prompt comes back under the door's last words.
    local i last=""
    for ((i = 0; i < 100; i++)); do
      last=$(pane | grep -v '^ *$' | tail -n1)
      [ "$last" = 'fault-shell$' ] && break
      sleep 0.05
    done
    expect_eq "$what: the last line" 'fault-shell$' "$last"
    pane | grep -qxF "$report" || fail "$what: the report is not on the restored screen"
    [ "$(tmux display -p -t "$session" '#{alternate_on}')" = 0 ] || fail "$what: still on the door's screen"
    [ "$(tmux display -p -t "$session" '#{cursor_flag}')" = 1 ] || fail "$what: cursor hidden"
    cmp -s "$d/stty.before" "$d/stty.after" || fail "$what: terminal modes not restored"
  }
  local_case() {
    d=$work/$1
    "$build/make_demo" "$d" >/dev/null
    printf '%s' "$old_ledger" >"$d/MCHURCH.DAT"
    printf '500\r\n' >"$d/MRKPOOR.POT"
  }

  local_case tmux-ledger-missing
  rm "$d/MCHURCH.DAT"
  tmux_fault "terminal after a missing ledger" "Runtime error 2: File not found (MCHURCH.DAT)"
  pane | grep -qF "exit=2" || fail "terminal after a missing ledger: exit code"

  if ((can_limit)); then
    local_case tmux-disk-full
    fill_disk() {
      local shell_pid door
      shell_pid=$(tmux display -p -t "$session" '#{pane_pid}')
      door=$(pgrep -P "$shell_pid" -x mchurch)
      prlimit --pid "$door" --fsize=0:0
    }
    tmux_fault "terminal after a full disk" "Runtime error 101: Disk write error (DDD.DAT)" fill_disk
    pane | grep -qF "exit=101" || fail "terminal after a full disk: exit code"
  fi
else
  echo "NOTE: tmux is not installed: the terminal cases are skipped"
fi

finish
