#!/usr/bin/env bash
# Files that come from others, with the built door: something that is no
# file in a file's place (INFO.1 or MCHURCH.DAT a link to /dev/zero, a FIFO
# for INFO.1 or MRKPOOR.POT), links another user planted in the church's
# directory, the sysop's own links, a host directory whose paths would be
# cut at 255 characters, and temporary files a killed door left behind.
# Each special file or planted link stops the door at once with its DOS
# error and a report naming the file, and leaves every file as it was.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

old_ledger=$'19990101\r\nOld Visitor\r'
limit=20  # seconds: a door that hangs or reads without end is stopped here

# new_case NAME: a host directory, caller on COM1 through the UART driver,
# an earlier day's ledger and a pot of 500; sets d and snapshots it.
new_case() {
  d=$work/$1
  remote_demo "$d" 1 INTERNAL
  printf '%s\n' "$old_ledger" >"$d/MCHURCH.DAT"
  printf '500\r\n' >"$d/MRKPOOR.POT"
}

# headless DIR [NODE [HOSTDIR]]: the door with no caller and no terminal,
# stopped after $limit seconds; sets door_code, took_ms and report (its
# first runtime error report).
headless() {
  local dir=$1 node=${2:-1} host=${3:-$1} started
  started=$(date +%s%N)
  door_code=0
  (cd "$dir" && timeout -s KILL "$limit" setsid "$build/mchurch" "$node" "$host" </dev/null \
    >"$dir/door.out" 2>&1) || door_code=$?
  took_ms=$((($(date +%s%N) - started) / 1000000))
  report=$(grep -a -m1 '^Runtime error' "$dir/door.out" || true)
}

# entering DIR: a remote visit that enters the church, stopped after
# $limit seconds; sets door_code, took_ms and report.
entering() {
  local started
  printf '%s\n' "wait What will it be" "send E" drain >"$1/script"
  started=$(date +%s%N)
  visit "$1" "$1/script" "" timeout -s KILL "$limit"
  took_ms=$((($(date +%s%N) - started) / 1000000))
  report=$(grep -a -m1 '^Runtime error' "$1/door.err" || true)
}

quick() {  # what: the door ended by itself, well within the limit
  ((took_ms < 5000)) || fail "$1: the door took $took_ms ms"
}

# --- no file where a file should be ------------------------------------------
new_case info-dev-zero
rm "$d/INFO.1"
ln -s /dev/zero "$d/INFO.1"
headless "$d"
expect_eq "INFO.1 -> /dev/zero: exit code" 5 "$door_code"
expect_eq "INFO.1 -> /dev/zero: report" \
  "Runtime error 5: File access denied ($d\\INFO.1): not a regular file but a character device" \
  "$report"
quick "INFO.1 -> /dev/zero"
[ "$(readlink "$d/INFO.1")" = /dev/zero ] || fail "INFO.1 -> /dev/zero: the link was replaced"

new_case info-fifo
rm "$d/INFO.1"
mkfifo "$d/INFO.1"
headless "$d"
expect_eq "INFO.1 a FIFO: exit code" 5 "$door_code"
expect_eq "INFO.1 a FIFO: report" \
  "Runtime error 5: File access denied ($d\\INFO.1): not a regular file but a FIFO" "$report"
quick "INFO.1 a FIFO"
[ -p "$d/INFO.1" ] || fail "INFO.1 a FIFO: the FIFO was replaced"

new_case pot-fifo
rm "$d/MRKPOOR.POT"
mkfifo "$d/MRKPOOR.POT"
snapshot "$d"
entering "$d"
expect_eq "MRKPOOR.POT a FIFO: exit code" 5 "$door_code"
expect_eq "MRKPOOR.POT a FIFO: report" \
  "Runtime error 5: File access denied (MRKPOOR.POT): not a regular file but a FIFO" "$report"
quick "MRKPOOR.POT a FIFO"
[ -p "$d/MRKPOOR.POT" ] || fail "MRKPOOR.POT a FIFO: the FIFO was replaced"
unchanged "$d" "MRKPOOR.POT a FIFO" MCHURCH.DAT PLAYER.DAT LOGNOW.TXT

new_case ledger-dev-zero
rm "$d/MCHURCH.DAT"
ln -s /dev/zero "$d/MCHURCH.DAT"
snapshot "$d"
entering "$d"
expect_eq "MCHURCH.DAT -> /dev/zero: exit code" 5 "$door_code"
expect_eq "MCHURCH.DAT -> /dev/zero: report" \
  "Runtime error 5: File access denied (MCHURCH.DAT): not a regular file but a character device" \
  "$report"
quick "MCHURCH.DAT -> /dev/zero"
unchanged "$d" "MCHURCH.DAT -> /dev/zero" MRKPOOR.POT PLAYER.DAT LOGNOW.TXT
if [ -x /usr/bin/time ]; then
  # What the door held at most: nothing of /dev/zero.
  printf '%s\n' "wait What will it be" "send E" drain >"$d/script"
  visit "$d" "$d/script" "" /usr/bin/time -f "%M" -o "$d/rss" timeout -s KILL "$limit"
  rss=$(tail -n1 "$d/rss")
  ((rss < 65536)) || fail "MCHURCH.DAT -> /dev/zero: the door grew to $rss KB"
fi

# --- links -------------------------------------------------------------------
if [ "$(id -u)" = 0 ]; then
  # Another user plants links to a file of the victim's: the scratch file
  # (created and truncated) and the pot (replaced). The door writes through
  # neither; the report says why.
  new_case planted-scratch
  printf 'precious\r\n' >"$work/victim"
  ln -s "$work/victim" "$d/DDD.DAT"
  chown -h 65534:65534 "$d/DDD.DAT"
  snapshot "$d"
  entering "$d"
  expect_eq "planted DDD.DAT: exit code" 5 "$door_code"
  expect_eq "planted DDD.DAT: report" "Runtime error 5: File access denied (DDD.DAT): a symbolic link owned by another user (uid 65534), not followed" "$report"
  expect_eq "planted DDD.DAT: the victim's file" $'precious\r' "$(cat "$work/victim")"
  [ -L "$d/DDD.DAT" ] || fail "planted DDD.DAT: the link was removed"
  unchanged "$d" "planted DDD.DAT" MCHURCH.DAT MRKPOOR.POT PLAYER.DAT LOGNOW.TXT

  new_case planted-pot
  printf '12345\r\n' >"$work/victim-pot"
  rm "$d/MRKPOOR.POT"
  ln -s "$work/victim-pot" "$d/MRKPOOR.POT"
  chown -h 65534:65534 "$d/MRKPOOR.POT"
  printf '%s\r\n' "$(today_stamp)" >"$d/MCHURCH.DAT"
  snapshot "$d"
  printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send G" \
    "wait I'll give..." 'send 250\r' drain >"$d/script"
  visit "$d" "$d/script" "" timeout -s KILL "$limit"
  report=$(grep -a -m1 '^Runtime error' "$d/door.err" || true)
  expect_eq "planted MRKPOOR.POT: exit code" 5 "$door_code"
  expect_eq "planted MRKPOOR.POT: report" "Runtime error 5: File access denied (MRKPOOR.POT): a symbolic link owned by another user (uid 65534), not followed" "$report"
  expect_eq "planted MRKPOOR.POT: the victim's file" $'12345\r' "$(cat "$work/victim-pot")"
  unchanged "$d" "planted MRKPOOR.POT" PLAYER.DAT LOGNOW.TXT
  grep -qaF "nothing was changed" "$d/caller.rec" || fail "planted MRKPOOR.POT: the caller was not told"
  [ -e "$d/MCHURCH.JNL" ] && fail "planted MRKPOOR.POT: the journal was left"
else
  echo "NOTE: not root: links of another user's cannot be planted here"
fi

# The sysop's own links keep working: the news kept in the host game's own
# directory, and the drop file kept elsewhere.
new_case sysop-links
mkdir "$d/host" "$d/drops"
mv "$d/LOGNOW.TXT" "$d/host/LOGNOW.TXT"
ln -s "$d/host/LOGNOW.TXT" "$d/LOGNOW.TXT"
mv "$d/INFO.1" "$d/drops/INFO.1"
ln -s "$d/drops/INFO.1" "$d/INFO.1"
news_before=$(wc -l <"$d/host/LOGNOW.TXT")
printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send C" \
  "wait Please, Tell me your sins." 'send I ate the last bread\r' "wait Go in peace" "send x" \
  "wait What will it be" "send T" "wait Back to town you go!!" "send x" drain >"$d/script"
visit "$d" "$d/script"
expect_eq "the sysop's links: exit code" 0 "$door_code"
expect_eq "the sysop's links: news lines added in the host's file" $((news_before + 3)) \
  "$(wc -l <"$d/host/LOGNOW.TXT")"
[ -L "$d/LOGNOW.TXT" ] && [ -L "$d/INFO.1" ] || fail "the sysop's links: a link was replaced"
expect_eq "the sysop's links: the drop file written back where it lives" 14 \
  "$(grep -c $'\r$' "$d/drops/INFO.1")"

# --- a path that would be cut at 255 characters ----------------------------------
d=$work/long
long=$d/
while ((${#long} < 248)); do long+=d; done
"$build/make_demo" "$long" >/dev/null
cp "$long/INFO.1" "$work/info1.before"
headless "$long" 12 "$long\\"
expect_eq "a path that would be cut: exit code" 3 "$door_code"
expect_eq "a path that would be cut: report" \
  "Runtime error 3: Path not found ($long/PLAYER.DAT): longer than 255 characters" "$report"
cmp -s "$work/info1.before" "$long/INFO.1" || fail "a path that would be cut: node 1's INFO.1 changed"
[ -e "$long/INFO.12" ] && fail "a path that would be cut: INFO.12 written"

# --- what a killed door left behind ----------------------------------------------
new_case leftovers
sleep 0.1 &
gone=$!
wait "$gone"
for f in .MRKPOOR.POT.Ab12Cd .MCHURCH.DAT.x9Y8z7 DDD.DAT ".INFO.1.$gone.3.tmp" .keep.me; do
  printf 'left\r\n' >"$d/$f"
done
touch -d '2 minutes ago' "$d/.INFO.1.$gone.3.tmp"
printf '%s\n' "wait What will it be" "send E" "wait You step inside" "send T" \
  "wait Back to town you go!!" "send x" drain >"$d/script"
visit "$d" "$d/script"
expect_eq "leftovers: exit code" 0 "$door_code"
expect_eq "leftovers: what is left" ".keep.me" "$(cd "$d" && ls -A | grep '^\.' | tr '\n' ' ' | sed 's/ $//')"
[ -e "$d/DDD.DAT" ] && fail "leftovers: DDD.DAT is still there"

finish
