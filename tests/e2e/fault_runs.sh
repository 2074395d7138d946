#!/usr/bin/env bash
# A visit cut off at every point of its script, through both drivers: by the
# caller hanging up, by SIGTERM and SIGHUP (each a carrier loss), and by
# SIGKILL. After a hang-up or a signal the door ends with 0, the record is
# saved with the watchdog's two bytes cleared and every change made so far,
# the drop file goes back with the minutes left and no node is kept from the
# shared files' lock. After a kill, each file is either as it was or as a
# whole later step left it (the record as a move of gold wrote it in place
# included), and the next visit works, finishing a move the kill cut short:
# the caller's gold and the pot then add up to what they held, and no
# journal or temporary file is left.
# timeout: 60
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

# The visit: the caller waits for waits[i], then sends sends[i]. It enters
# (ledger and new-day refill), confesses (news, hit points), gives 250,
# lights a candle and prays for charm, and leaves through the hall.
waits=("What will it be" "What will it be" "Please, Tell me your sins." "Go in peace"
  "What else do you wish to do?" "I'll give..." "Thank you." "What else do you wish to do?"
  "It cost 10,000 gold pieces" "you like me to pray for?" "Charm points."
  "What else do you wish to do?" "Back to town you go!!")
sends=(E C 'I ate the last bread\r' x G '250\r' x L L '1\r' x T x)
steps=${#waits[@]}
seed=7
# Files are compared as $(cat) gives them: without the last line feed.
old_ledger=$'19990101\r\nOld Visitor\r'
# Cut visits at once: each spends most of its two seconds in the door's own
# pauses (half a second at the start, the goodbye's second) and uses about
# a seventh of a second of a core, so sixteen a core keep the cores busy
# without starving any (on many cores, all of them at once).
parallel=$((16 * $(nproc 2>/dev/null || echo 2)))

# script K [LINES...]: the first K waits and the K-1 keys between them (no
# wait at all for K = 0), then LINES.
script() {
  local k=$1 i
  shift
  for ((i = 0; i < k; i++)); do
    ((i > 0)) && echo "send ${sends[i - 1]}"
    echo "wait ${waits[i]}"
  done
  printf '%s\n' "$@"
}

# make_template DRIVER: a host directory whose drop file names COM1 and the
# driver, a ledger of an earlier day and an empty pot; a copy of every file
# as it was goes to its before/. prepare DIR DRIVER copies it to DIR.
make_template() {
  local template=$work/template-$1
  remote_demo "$template" 1 "$1"
  printf '%s\n' "$old_ledger" >"$template/MCHURCH.DAT"
  printf '0\r\n' >"$template/MRKPOOR.POT"
  mkdir "$template/before"
  cp "$template"/*.DAT "$template"/*.TXT "$template"/*.POT "$template/INFO.1" "$template/before/"
}
prepare() { cp -a "$work/template-$2" "$1"; }

# What the visit has changed once the caller has seen waits[K-1] (before its
# key): sets stage_fields (record changes), stage_pot, stage_ledger_day
# (1 when the caller is in today's ledger) and stage_news (1 when the
# confession is in the news).
stage() {
  local k=$1
  stage_fields=()
  stage_pot=$'0\r'
  stage_ledger_day=0
  stage_news=0
  # Each change is made as the caller is told of it, before the key that
  # closes its screen: the news entry and the confession's hit points, the
  # gift, the candle's price, the prayer's charm.
  if ((k >= 2)); then stage_ledger_day=1 stage_pot=10000; fi
  if ((k >= 4)); then stage_news=1 stage_fields+=("72:i16=180"); fi
  if ((k >= 7)); then stage_fields+=("109:i32=14750") stage_pot=$'10250\r'; fi
  if ((k >= 10)); then
    stage_fields=("72:i16=180" "109:i32=4750")
    stage_pot=$'20250\r'
  fi
  if ((k >= 11)); then stage_fields+=("121:i16=$final_charm"); fi
  return 0
}

same_file() { cmp -s "$1" "$2"; }
# hex FILE: record 0 as hexadecimal digits.
hex() { head -c 236 "$1" | od -An -tx1 -v | tr -d ' \n'; }

# wait_abort_save DIR: until the save a watchdog's ending makes is in the
# record (offset 155, 1 in the demo record, is cleared by that save alone).
wait_abort_save() {
  local i
  for ((i = 0; i < 500; i++)); do
    [ "$(record_u8 "$1/PLAYER.DAT" 0 155)" = 0 ] && return 0
    sleep 0.01
  done
  return 1
}

# Other records untouched, whatever the ending.
check_records() {
  local dir=$1 what=$2
  expect_eq "$what: PLAYER.DAT size" "$(stat -c %s "$dir/before/PLAYER.DAT")" \
    "$(stat -c %s "$dir/PLAYER.DAT")"
  same_file <(tail -c +237 "$dir/before/PLAYER.DAT") <(tail -c +237 "$dir/PLAYER.DAT") ||
    fail "$what: other records changed"
  return 0
}
# The checks shared by every ending the door saw through: the records, and
# no scratch file left behind.
check_common() {
  check_records "$@"
  [ -e "$1/DDD.DAT" ] && fail "$2: DDD.DAT left behind"
  return 0
}

check_drop_file() {
  local dir=$1 what=$2 minutes
  expect_eq "$what: drop file lines" 14 "$(grep -c $'\r$' "$dir/INFO.1")"
  expect_eq "$what: drop file size in lines" 14 "$(wc -l <"$dir/INFO.1")"
  minutes=$(sed -n 5p "$dir/INFO.1" | tr -d '\r')
  [ "$minutes" = 59 ] || [ "$minutes" = 60 ] || fail "$what: minutes written back: $minutes"
}

# --- one ending ---------------------------------------------------------------

# stop_case DRIVER KIND K: the visit cut after the caller saw waits[K-1]
# (K = 0: as soon as the line is up) by KIND: hangup, TERM or HUP.
stop_case() {
  local driver=$1 kind=$2 k=$3 what="$1 $2 at $3"
  case_dir=$work/$driver-$kind-$k
  local dir=$case_dir
  prepare "$dir" "$driver"
  # While the door says goodbye (its message stays a second after the
  # record is saved), another node must be able to take the lock at once.
  probe_goodbye() {
    wait_abort_save "$dir" || fail "$what: no save on the way out"
    "$build/lock_probe" "$dir/MCHURCH.LCK" || fail "$what: the lock is held after the $kind"
  }
  if [ "$kind" = hangup ]; then
    script "$k" hangup "mark cut" >"$dir/script"
    visit "$dir" "$dir/script" probe_goodbye
  else
    script "$k" "mark cut" drain >"$dir/script"
    signal_door() {
      [ "$(cat "/proc/$door_pid/comm" 2>/dev/null)" = mchurch ] ||
        fail "$what: pid $door_pid is not the door"
      kill -"$kind" "$door_pid"
      probe_goodbye
    }
    visit "$dir" "$dir/script" signal_door
  fi
  expect_eq "$what: exit code" 0 "$door_code"
  grep -qa "Runtime error" "$dir/door.err" && fail "$what: $(cat "$dir/door.err")"

  stage "$k"
  local expected=$work/expected/$k.rec
  same_file "$expected" <(head -c 236 "$dir/PLAYER.DAT") ||
    fail "$what: record saved: $(cmp -l "$expected" <(head -c 236 "$dir/PLAYER.DAT") | head -5 | tr '\n' ' ')"
  check_common "$dir" "$what"
  check_drop_file "$dir" "$what"
  expect_eq "$what: pot" "$stage_pot" "$(cat "$dir/MRKPOOR.POT")"
  if ((stage_ledger_day)); then
    expect_eq "$what: ledger" "$today_ledger" "$(cat "$dir/MCHURCH.DAT")"
  else
    expect_eq "$what: ledger" "$old_ledger" "$(cat "$dir/MCHURCH.DAT")"
  fi
  if ((stage_news)); then
    same_file "$dir/LOGNOW.TXT" "$final_news" || fail "$what: news"
  else
    same_file "$dir/LOGNOW.TXT" "$dir/before/LOGNOW.TXT" || fail "$what: news"
  fi
  "$build/lock_probe" "$dir/MCHURCH.LCK" || fail "$what: the lock is held after the door ended"
  echo "DONE $what"
}

# kill_case DRIVER K DELAY: SIGKILL DELAY seconds after the caller sent
# sends[K-1] (K = 0: as soon as the line is up), then the next visit.
kill_case() {
  local driver=$1 k=$2 delay=$3 what="$1 KILL at $2+$3"
  case_dir=$work/$driver-KILL-$k-$delay
  local dir=$case_dir
  prepare "$dir" "$driver"
  if ((k == 0)); then
    script 0 "mark cut" drain >"$dir/script"
  else
    script "$k" "send ${sends[k - 1]}" "mark cut" drain >"$dir/script"
  fi
  kill_door() {
    sleep "$delay"
    kill -KILL "$door_pid" 2>/dev/null || true
  }
  visit "$dir" "$dir/script" kill_door
  # The door may have ended by itself after the last key.
  [ "$door_code" = 137 ] || [ "$door_code" = 0 ] || fail "$what: exit code $door_code"

  # Each file as it was or as a whole later step wrote it: the record as it
  # was, as the gift or the candle wrote it in place, or as saved at the end.
  local rec0
  rec0=$(hex "$dir/PLAYER.DAT")
  case $rec0 in
    "$old_record_hex" | "$final_record_hex" | "$gift_record_hex" | "$candle_record_hex") ;;
    *) fail "$what: record 0 is neither the old, a move's nor the saved one" ;;
  esac
  # The date's scratch file lives between its write and its erasure a few
  # microseconds apart; a kill between the two leaves it, for the next
  # holder of the lock to take away.
  check_records "$dir" "$what"
  [ -e "$dir/DDD.DAT" ] && echo "NOTE: $what: DDD.DAT left by the kill"
  local ledger pot
  ledger=$(cat "$dir/MCHURCH.DAT")
  case $ledger in
    "$old_ledger" | "$today_stamp"$'\r' | "$today_ledger") ;;
    *) fail "$what: ledger torn: $(od -c "$dir/MCHURCH.DAT" | head -3)" ;;
  esac
  pot=$(cat "$dir/MRKPOOR.POT")
  case $pot in
    $'0\r' | 10000 | $'10250\r' | $'20250\r') ;;
    *) fail "$what: pot torn: $(od -c "$dir/MRKPOOR.POT" | head -3)" ;;
  esac
  same_file "$dir/LOGNOW.TXT" "$dir/before/LOGNOW.TXT" || same_file "$dir/LOGNOW.TXT" "$final_news" ||
    fail "$what: news torn"
  if ! same_file "$dir/INFO.1" "$dir/before/INFO.1"; then check_drop_file "$dir" "$what"; fi
  "$build/lock_probe" "$dir/MCHURCH.LCK" || fail "$what: the lock is held after the kill"
  # A kill in the middle of a rewrite may leave its new file, never renamed
  # into place; it harms nothing, but is shown.
  local left
  left=$(find "$dir" -maxdepth 1 -name '.?*' -printf '%f ')
  [ -z "$left" ] || echo "NOTE: $what: temporary files left by the kill: $left"
  # A drop file's temporary is taken away only once it is a minute old (its
  # writer could be on another machine sharing the directory): the kill's
  # is made that old, so that the next visit must take it away.
  find "$dir" -maxdepth 1 -name '.INFO.*.tmp' -exec touch -d '-2 minutes' {} +

  # The next visit: turned away when today's ledger has the caller, let in
  # otherwise; either way it ends normally.
  "$build/make_demo" "$dir" --drop-only >/dev/null
  sed -i "9s/.*/1\r/; 12s/.*/$driver\r/" "$dir/INFO.1"
  if [ "$ledger" = "$today_ledger" ]; then
    printf '%s\n' "wait What will it be" "send E" "wait much too evil" "send x" drain >"$dir/next"
  else
    printf '%s\n' "wait What will it be" "send E" "wait You step inside" "send T" \
      "wait Back to town you go!!" "send x" drain >"$dir/next"
  fi
  visit "$dir" "$dir/next"
  expect_eq "$what: next visit's exit code" 0 "$door_code"
  expect_eq "$what: next visit's caller" 0 "$caller_code"
  [ "$caller_code" = 0 ] || cat "$dir/caller.err"
  expect_eq "$what: ledger after the next visit" "$today_ledger" "$(cat "$dir/MCHURCH.DAT")"
  pot=$(cat "$dir/MRKPOOR.POT")
  case $pot in
    10000 | $'10250\r' | $'20250\r') ;;
    *) fail "$what: the day began without its refill: pot $(od -c "$dir/MRKPOOR.POT" | head -2)" ;;
  esac
  check_drop_file "$dir" "$what: next visit"
  # The next door took the lock: a move the kill cut short is whole now,
  # and what the kill left behind is gone.
  local gold0
  gold0=$(record_i32 "$dir/PLAYER.DAT" 0 109)
  expect_eq "$what: gold in the record and the pot after the next visit" 25000 \
    $((gold0 + $(tr -d '\r' <"$dir/MRKPOOR.POT")))
  [ -e "$dir/MCHURCH.JNL" ] && fail "$what: the journal is still there after the next visit"
  [ -e "$dir/DDD.DAT" ] && fail "$what: DDD.DAT still there after the next visit"
  left=$(find "$dir" -maxdepth 1 -name '.?*' -printf '%f ')
  [ -z "$left" ] || fail "$what: temporary files left after the next visit: $left"
  echo "DONE $what"
}

# --- the whole visit, uncut: what every cut is measured against ------------
make_template INTERNAL
make_template FOSSIL
case_dir=$work/reference
prepare "$case_dir" INTERNAL
script "$steps" "send ${sends[steps - 1]}" drain >"$case_dir/script"
visit "$case_dir" "$case_dir/script"
expect_eq "whole visit: exit code" 0 "$door_code"
expect_eq "whole visit: caller" 0 "$caller_code"
[ "$caller_code" = 0 ] || cat "$case_dir/caller.err"
today_stamp=$(head -n1 "$case_dir/MCHURCH.DAT" | tr -d '\r')
today_ledger="$today_stamp"$'\r\nSir Galen\r'
[[ $today_stamp =~ ^20[0-9]{5,7}$ ]] || fail "whole visit: ledger stamp '$today_stamp'"
expect_eq "whole visit: ledger" "$today_ledger" "$(cat "$case_dir/MCHURCH.DAT")"
expect_eq "whole visit: pot" $'20250\r' "$(cat "$case_dir/MRKPOOR.POT")"
final_charm=$(record_i16 "$case_dir/PLAYER.DAT" 0 121)
((final_charm > 12)) || fail "whole visit: charm $final_charm"
# A normal end keeps offsets 155 and 170.
record_with "$case_dir/expected.rec" "72:i16=180" "109:i32=4750" "121:i16=$final_charm" \
  "117:i16=220" "125:i16=0"
same_file "$case_dir/expected.rec" <(head -c 236 "$case_dir/PLAYER.DAT") || fail "whole visit: record"
final_record_hex=$(head -c 236 "$case_dir/PLAYER.DAT" | od -An -tx1 -v | tr -d ' \n')
final_news=$work/final_news
cp "$case_dir/LOGNOW.TXT" "$final_news"
[ "$(wc -l <"$final_news")" = $(($(wc -l <"$case_dir/before/LOGNOW.TXT") + 3)) ] ||
  fail "whole visit: news entry"
check_common "$case_dir" "whole visit"
check_drop_file "$case_dir" "whole visit"

# What the cuts are compared with, worked out once: the record as each
# stage's save on the way out leaves it, and as each move of gold writes it.
mkdir "$work/expected"
for ((k = 0; k <= steps; k++)); do
  stage "$k"
  record_with "$work/expected/$k.rec" "${stage_fields[@]}" "155:u8=0" "170:u8=0"
done
record_with "$work/gift.rec" "72:i16=180" "109:i32=14750"
record_with "$work/candle.rec" "72:i16=180" "109:i32=4750"
old_record_hex=$(hex "$case_dir/before/PLAYER.DAT")
gift_record_hex=$(hex "$work/gift.rec")
candle_record_hex=$(hex "$work/candle.rec")

# --- every cut, many at a time ---------------------------------------------
logs=$work/logs
mkdir "$logs"
started=0
run() {
  local log=$logs/$((started++)).log
  ("$@") >"$log" 2>&1 &
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
}
kill_delays=(0 0.002 0.005 0.01 0.02 0.04)
# The kills first: with the next visit each, they take longest.
for driver in INTERNAL FOSSIL; do
  for ((k = 0; k <= steps; k++)); do
    run kill_case "$driver" "$k" "${kill_delays[k % ${#kill_delays[@]}]}"
  done
  # Entering makes four writes in a row (the scratch file, the refill, the
  # new ledger, the caller's name), each flushed to the disk: kills
  # through those few milliseconds.
  for delay in 0.001 0.003 0.004 0.006 0.008; do run kill_case "$driver" 1 "$delay"; done
done
for driver in INTERNAL FOSSIL; do
  for ((k = 0; k <= steps; k++)); do
    run stop_case "$driver" hangup "$k"
    if ((k % 2)); then run stop_case "$driver" TERM "$k"; else run stop_case "$driver" HUP "$k"; fi
  done
done
wait

done_count=$(cat "$logs"/*.log | grep -c '^DONE' || true)
expect_eq "cases that ran to their end" "$started" "$done_count"
while IFS= read -r line; do
  fail "${line#FAIL: }"
done < <(cat "$logs"/*.log | grep -a '^FAIL' || true)
cat "$logs"/*.log | grep -a '^NOTE' || true
if [ "$done_count" != "$started" ]; then
  for log in "$logs"/*.log; do
    grep -q '^DONE' "$log" || {
      echo "--- $log"
      tail -20 "$log"
    }
  done
fi
echo "$started cut visits through both drivers"
finish
