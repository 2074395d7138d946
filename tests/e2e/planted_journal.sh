#!/usr/bin/env bash
# The church's working files planted by another local user, with the built
# door and a real second user (made here and removed at the end), in a
# church directory everyone may write: a journal with a right check line
# (one naming a root-owned file outside the game by its path, as an older
# door's journal named PLAYER.DAT; one that would make the caller rich)
# and a lock file of theirs, mode 644, on which they hold a read lock. Each
# is refused and reported, left as it is; the visit goes on, the step that
# needed it dropped; nothing outside the church changes, and the board's
# gold is exact. Then a journal of the door's own user whose news entry
# stands one byte past its mark (LOGNOW.TXT = "X" and the entry, the record
# already at its end): set aside for the sysop and reported, and this
# visit and the next go on. Last, a directory shared by the doors' group
# as README sets it up: a door of that user's and one of root's both move
# gold through the lock file root made for the group.
# timeout: 120
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
  echo "SKIP: planting another user's files needs root, useradd and setpriv"
  exit 0
fi
planter="mchplant$$"
useradd --system --no-create-home --shell /usr/sbin/nologin "$planter"
trap 'kill "${holder:-}" 2>/dev/null || true; userdel "$planter" || true; cleanup' EXIT
planter_uid=$(id -u "$planter")
planter_gid=$(id -g "$planter")
as_planter() { setpriv --reuid="$planter_uid" --regid="$planter_gid" --clear-groups -- "$@"; }
door_for_others

# journal KIND DIR [OUTSIDE]: a journal's text with its right check line:
# "outside" names the file OUTSIDE by its path (an older door's form) with
# the bytes found there as its values before; "rich" is the caller's own
# record at its values before, with 2,000,000,000 gold after; "misplaced"
# is the orc's prize with its entry at offset 0, the record at its end.
journal() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
kind, d = sys.argv[1], sys.argv[2]
rec = open(d + "/PLAYER.DAT", "rb").read(236)
name = rec[1:1 + rec[0]]
gold, bank = struct.unpack_from("<ii", rec, 109)
entry = ("  `$" + name.decode("latin-1") + " `4Killed`0 Ziver, the orc, in "
         "`4M`8urk`4V`8ale `4C`8hurch`0!!!\r\n`.                                "
         "`2-`0=`2-`0=`2-`0=`2-\r\n").encode("latin-1")
if kind == "outside":
    there = open(sys.argv[3], "rb").read()
    before = struct.unpack_from("<ii", there, 109)
    after = struct.unpack("<ii", b"PWNED!!!")
    t = "MCHURCH.JNL 1\r\nnode 3\r\nrecord 0 %d %d %d %d\r\nfile %s\r\n" % (
        before + after + (sys.argv[3].encode().hex(),))
elif kind == "rich":
    t = "MCHURCH.JNL 2\r\nnode 3\r\nrecord 0 %d %d 2000000000 %d\r\nname %s\r\npot 500 500\r\n" % (
        gold, bank, bank, name.hex())
else:
    t = "MCHURCH.JNL 2\r\nnode 3\r\nrecord 0 %d %d %d %d\r\nname %s\r\nnews 0 %s\r\n" % (
        gold - 1000000, bank, gold, bank, name.hex(), entry.hex())
h = 2166136261
for b in t.encode("latin-1"):
    h = ((h ^ b) * 16777619) & 0xffffffff
sys.stdout.buffer.write(t.encode("latin-1") + b"check %08x\r\n" % h)
if kind == "misplaced":
    open(d + "/entry", "wb").write(entry)
PY
}

# board_gold DIR: gold and bank of every record and the pot.
board_gold() {
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
d = sys.argv[1]
data = open(d + "/PLAYER.DAT", "rb").read()
total = sum(sum(struct.unpack_from("<ii", data, at + 109)) for at in range(0, len(data) - 235, 236))
pot = open(d + "/MRKPOOR.POT", "rb").read().split()
print(total + (int(pot[0]) if pot else 0))
PY
}

# new_case NAME: a church directory everyone may write, caller on COM1, a
# new day's ledger and a pot of 500; sets d.
new_case() {
  d=$work/$1
  remote_demo "$d" 1 INTERNAL
  printf '19990101\r\nOld Visitor\r\n' >"$d/MCHURCH.DAT"
  printf '500\r\n' >"$d/MRKPOOR.POT"
  chmod 0777 "$d"
}

# A root-owned file outside the game, with the bytes the older form's
# journal expects at offset 109.
outside=$work/outside.dat
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes(109) + b"#" * 21 + bytes(106))' >"$outside"
chmod 0644 "$outside"
outside_sum=$(sha256sum <"$outside")

# --- a journal another user planted -----------------------------------------
for kind in outside rich; do
  new_case "planted-$kind"
  journal "$kind" "$d" "$outside" >"$work/journal.$kind"
  as_planter /bin/sh -c "umask 022; cat >'$d/MCHURCH.JNL'" <"$work/journal.$kind"
  gold_before=$(board_gold "$d")
  snapshot "$d"
  printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send G" \
    "wait I'll give..." 'send 250\r' "wait Nothing was changed" "wait Press any key" "send x" \
    "wait What will it be" "send T" "wait Back to town you go!!" "send x" drain >"$d/script"
  visit "$d" "$d/script" "" env MCHURCH_LOG="$d/node.log"
  what="a planted journal ($kind)"
  expect_eq "$what: exit code" 0 "$door_code"
  expect_eq "$what: caller" 0 "$caller_code"
  refused="MCHURCH.JNL refused: owned by another user (uid $planter_uid, mode 0644)"
  expect_eq "$what: told once" 1 \
    "$(grep -acF "$refused: it is left as it is; moves of gold are dropped while it is there." \
      "$d/node.log")"
  grep -qaF "$refused: the caller's step was dropped." "$d/node.log" ||
    fail "$what: the dropped gift not logged: $(cat "$d/node.log")"
  grep -qaF "could not be written" "$d/caller.rec" && fail "$what: the caller was told of a failure"
  cmp -s "$work/journal.$kind" "$d/MCHURCH.JNL" || fail "$what: the journal changed"
  expect_eq "$what: the journal's owner and mode" "$planter_uid 644" \
    "$(stat -c '%u %a' "$d/MCHURCH.JNL")"
  expect_eq "$what: the file outside" "$outside_sum" "$(sha256sum <"$outside")"
  expect_eq "$what: the board's gold" "$gold_before" "$(board_gold "$d")"
  unchanged "$d" "$what" MRKPOOR.POT LOGNOW.TXT
  # The visit went on: the caller was let in, and his record kept its gold.
  grep -qaF "Sir Galen" "$d/MCHURCH.DAT" || fail "$what: the caller was not let in"
  expect_eq "$what: the caller's gold" "$(record_i32 "$d/before/PLAYER.DAT" 0 109)" \
    "$(record_i32 "$d/PLAYER.DAT" 0 109)"
  ls "$d" | grep -q '^MCHURCH\.JNL\.' && fail "$what: another user's journal was renamed"
done

# --- a lock file another user planted, and holds a read lock on --------------
new_case planted-lock
cp "$build/lock_probe" "$work/lock_probe"
chmod 0755 "$work/lock_probe"
as_planter /bin/sh -c "umask 022; : >'$d/MCHURCH.LCK'"
setpriv --reuid="$planter_uid" --regid="$planter_gid" --clear-groups -- \
  "$work/lock_probe" --hold read "$d/MCHURCH.LCK" >"$d/holder.out" 2>&1 &
holder=$!
for ((i = 0; i < 250; i++)); do
  grep -qx held "$d/holder.out" && break
  sleep 0.02
done
grep -qx held "$d/holder.out" || fail "planted lock: the planter holds no lock: $(cat "$d/holder.out")"
gold_before=$(board_gold "$d")
snapshot "$d"
printf '%s\n' "wait What will it be" "send E" "wait Nothing was changed" "wait Press any key" \
  "send x" "wait You are wondering" "wait What will it be" "send T" "wait head back home." \
  "send x" drain >"$d/script"
started=$(date +%s%N)
visit "$d" "$d/script" "" env MCHURCH_LOG="$d/node.log"
took_ms=$((($(date +%s%N) - started) / 1000000))
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=
expect_eq "planted lock: exit code" 0 "$door_code"
expect_eq "planted lock: caller" 0 "$caller_code"
grep -qaF "MCHURCH.LCK refused: owned by another user (uid $planter_uid, mode 0644): the caller's step was dropped." \
  "$d/node.log" || fail "planted lock: not logged: $(cat "$d/node.log")"
grep -qaF "was not had within" "$d/node.log" && fail "planted lock: the door waited for it"
# The door's bound is 30 s: refused at once, it was never waited for.
((took_ms < 20000)) || fail "planted lock: the visit took $took_ms ms"
expect_eq "planted lock: its owner, mode and size" "$planter_uid 644 0" \
  "$(stat -c '%u %a %s' "$d/MCHURCH.LCK")"
expect_eq "planted lock: the board's gold" "$gold_before" "$(board_gold "$d")"
unchanged "$d" "planted lock" MCHURCH.DAT MRKPOOR.POT PLAYER.DAT LOGNOW.TXT

# --- the door's own journal, its entry one byte past its mark -----------------
new_case misplaced
journal misplaced "$d" >"$work/journal.misplaced"
cp "$work/journal.misplaced" "$d/MCHURCH.JNL"
chmod 0600 "$d/MCHURCH.JNL"
{ printf 'X'; cat "$d/entry"; } >"$d/LOGNOW.TXT"
rm "$d/entry"
gold_before=$(board_gold "$d")
snapshot "$d"
printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send T" \
  "wait Back to town you go!!" "send x" drain >"$d/script"
visit "$d" "$d/script" "" env MCHURCH_LOG="$d/node.log"
expect_eq "misplaced entry: exit code" 0 "$door_code"
expect_eq "misplaced entry: caller" 0 "$caller_code"
grep -qaF "Runtime error" "$d/door.err" && fail "misplaced entry: $(cat "$d/door.err")"
aside=$(cd "$d" && ls | grep '^MCHURCH\.JNL\.' || true)
[[ "$aside" =~ ^MCHURCH\.JNL\.[0-9]{8}-[0-9]{6}$ ]] || fail "misplaced entry: set aside as '$aside'"
[ -e "$d/MCHURCH.JNL" ] && fail "misplaced entry: the journal was left in place"
cmp -s "$work/journal.misplaced" "$d/$aside" || fail "misplaced entry: the set-aside journal changed"
expect_eq "misplaced entry: told" 1 "$(grep -acF "A move of gold cut short on node 3 was set aside, unfinished, as $aside: the news holds its entry where the move could not have put it." "$d/node.log")"
unchanged "$d" "misplaced entry" LOGNOW.TXT MRKPOOR.POT
expect_eq "misplaced entry: the board's gold" "$gold_before" "$(board_gold "$d")"
grep -qaF "Sir Galen" "$d/MCHURCH.DAT" || fail "misplaced entry: the caller was not let in"
# The next visit goes on too, and finds nothing more to do.
printf '%s\n' "wait What will it be" "send T" "wait head back home." "send x" drain >"$d/script"
visit "$d" "$d/script" "" env MCHURCH_LOG="$d/node.log"
expect_eq "misplaced entry, the next visit: exit code" 0 "$door_code"
expect_eq "misplaced entry, the next visit: caller" 0 "$caller_code"
expect_eq "misplaced entry, the next visit: told" 1 "$(grep -acF "was set aside" "$d/node.log")"
cmp -s "$work/journal.misplaced" "$d/$aside" || fail "misplaced entry: the set-aside journal changed"

# --- a directory the doors' group shares, set up as README says --------------
# A door of another user than root's takes the lock file root made for the
# group, and moves gold; then a door of root's does the same after it.
group="mchdoors$$"
groupadd "$group"
trap 'kill "${holder:-}" 2>/dev/null || true; userdel "$planter" || true; groupdel "$group" || true; cleanup' EXIT
group_gid=$(getent group "$group" | cut -d: -f3)
new_case shared
chgrp -R "$group" "$d" && chmod 2770 "$d" && chmod 660 "$d"/*
touch "$d/MCHURCH.LCK" && chown "root:$group" "$d/MCHURCH.LCK" && chmod 660 "$d/MCHURCH.LCK"
gold_before=$(board_gold "$d")
for who in planter root; do
  prefix=()
  [ "$who" = planter ] && prefix=(setpriv --reuid="$planter_uid" --regid="$group_gid" --clear-groups --)
  printf '19990101\r\nOld Visitor\r\n' >"$d/MCHURCH.DAT"
  visit_script >"$d/script"
  visit "$d" "$d/script" "" "${prefix[@]}" env MCHURCH_LOG="$d/node.log"
  expect_eq "shared directory, $who's door: exit code" 0 "$door_code"
  expect_eq "shared directory, $who's door: caller" 0 "$caller_code"
done
grep -qaF "refused" "$d/node.log" && fail "shared directory: $(grep -aF refused "$d/node.log")"
expect_eq "shared directory: the pot after two gifts" "1000" "$(tr -d '\r\n' <"$d/MRKPOOR.POT")"
expect_eq "shared directory: the board's gold" "$gold_before" "$(board_gold "$d")"
expect_eq "shared directory: the lock file" "0 $group_gid 660" "$(stat -c '%u %g %a' "$d/MCHURCH.LCK")"
[ -e "$d/MCHURCH.JNL" ] && fail "shared directory: a journal was left"

finish
