#!/usr/bin/env bash
# The orc's prize cut by a kill at its news, with the built door, in a news
# file that ends in the DOS end-of-file mark: the door runs under gdb,
# which kills it (SIGKILL) when the prize's news is about to be appended,
# or just after the append returned; the record holds the prize and the
# journal is left either way. The next door to take the lock finishes the
# move: the victory is in the news exactly once, the prize in the record
# once, and the news keeps what followed its mark.
# timeout: 120
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

if ! command -v gdb >/dev/null; then
  echo "SKIP: gdb is not installed: the door cannot be stopped at its news append"
  exit 0
fi

gold_offset=109
victory='Killed`0 Ziver, the orc'

# cut NAME ENDING GDB-STEPS...: a demo directory whose news ends in ENDING;
# Sir Galen (30000 hit points, so the orc cannot kill him) meets the orc
# at the entrance and fights until it falls; gdb runs the door, stops it
# at the news append, carries out GDB-STEPS and kills it.
cut() {
  d=$work/$1
  local name=$1 ending=$2
  shift 2
  remote_demo "$d" 1 INTERNAL
  printf '0\r\n' >"$d/MRKPOOR.POT"
  printf '\x30\x75' | dd of="$d/PLAYER.DAT" bs=1 seek=72 conv=notrunc status=none
  cp "$d/LOGNOW.TXT" "$d/news.text"
  printf '%b' "$ending" >>"$d/LOGNOW.TXT"
  cp "$d/LOGNOW.TXT" "$d/news.before"
  gold_before=$(record_i32 "$d/PLAYER.DAT" 0 $gold_offset)
  {
    printf '%s\n' "wait What will it be" "send F"
    for ((i = 0; i < 60; i++)); do
      printf '%s\n' "wait What will it be" "send A" "wait Press any key" "send x" \
        "wait Press any key" "send x"
    done
  } >"$d/fight"
  : >"$d/caller.out"
  "$build/loopback_caller" --timeout 20 --record "$d/caller.rec" "$d/fight" \
    >"$d/caller.out" 2>"$d/caller.err" &
  local cpid=$! port="" i steps=()
  for ((i = 0; i < 250; i++)); do
    port=$(head -n1 "$d/caller.out")
    [ -n "$port" ] && break
    sleep 0.02
  done
  [ -n "$port" ] || fail "$name: the caller did not listen: $(cat "$d/caller.err")"
  for s in "$@"; do steps+=(-ex "$s"); done
  (cd "$d" && MCHURCH_COM1="tcp:127.0.0.1:$port" MCHURCH_SEED=7 \
    timeout -s KILL 60 gdb -q -batch -ex 'set pagination off' -ex 'set confirm off' \
    -ex 'break church::AppendToFile' -ex run "${steps[@]}" -ex kill \
    --args "$build/mchurch" 1 "$d" </dev/null >"$d/gdb.out" 2>&1) || true
  wait "$cpid" 2>/dev/null || true
  grep -qF "Breakpoint 1, church::AppendToFile" "$d/gdb.out" ||
    fail "$name: the door did not reach the news: $(tail -n5 "$d/gdb.out")"
  [ -e "$d/MCHURCH.JNL" ] || fail "$name: no journal was left: $(tail -n5 "$d/gdb.out")"
  expect_eq "$name: the prize in the record after the kill" $((gold_before + 1000000)) \
    "$(record_i32 "$d/PLAYER.DAT" 0 $gold_offset)"
}

# finish NAME KEPT: the next visit (in, and out to town) takes the lock;
# then the victory is told once, before what followed the mark (KEPT).
finish_cut() {
  local what=$1 kept=$2
  printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send T" \
    "wait Back to town you go!!" "send x" drain >"$d/next"
  visit "$d" "$d/next"
  expect_eq "$what: next visit's exit code" 0 "$door_code"
  [ -e "$d/MCHURCH.JNL" ] && fail "$what: the journal is still there"
  expect_eq "$what: victories in the news" 1 "$(grep -caF "$victory" "$d/LOGNOW.TXT")"
  expect_eq "$what: the prize in the record" $((gold_before + 1000000)) \
    "$(record_i32 "$d/PLAYER.DAT" 0 $gold_offset)"
  local text_size
  text_size=$(stat -c %s "$d/news.text")
  cmp -s -n "$text_size" "$d/news.text" "$d/LOGNOW.TXT" || fail "$what: the news before the entry changed"
  [ "$(tail -c "${#kept}" "$d/LOGNOW.TXT" | od -An -c)" = "$(printf '%s' "$kept" | od -An -c)" ] ||
    fail "$what: the news does not end as it did: $(tail -c 20 "$d/LOGNOW.TXT" | od -c)"
}

for ending in '\x1a' '\x1a\r\n'; do
  kept=""
  [ "$ending" = '\x1a\r\n' ] && kept=$'\x1a\r\n'
  tag=$(printf '%s' "$ending" | tr -dc 'a-z0-9')
  # Killed before the entry went in: the next door writes it.
  cut "before-$tag" "$ending"
  expect_eq "killed before the entry ($tag): the news" "$(od -c "$d/news.before")" "$(od -c "$d/LOGNOW.TXT")"
  finish_cut "killed before the entry ($tag)" "$kept"
  # Killed after the entry went in, before the journal went: the next door
  # finds it where it was written and does not tell it again.
  cut "after-$tag" "$ending" finish
  expect_eq "killed after the entry ($tag): victories after the kill" 1 \
    "$(grep -caF "$victory" "$d/LOGNOW.TXT")"
  finish_cut "killed after the entry ($tag)" "$kept"
done

finish
