#!/usr/bin/env bash
# A move of gold (a gift, a theft, a candle) that fails at each of its
# writes, with the built door: the journal on a full disk, the caller's
# record past a file size limit, the pot on a disk with room for the
# journal only. Each time the whole move is undone (record and pot as they
# were, no journal or temporary file left), the caller is told, and the
# door stops with the DOS error and a report naming the file.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

mounts=()
release() {
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  tmux kill-session -t "$caller" 2>/dev/null || true
  cleanup
}
trap release EXIT

can_mount=1
probe=$work/mount-probe
mkdir "$probe"
if mount -t tmpfs -o size=64k tmpfs "$probe" 2>/dev/null; then
  umount "$probe"
else
  can_mount=0
  echo "NOTE: a tmpfs cannot be mounted here: the full-disk cases are skipped"
fi
can_limit=1
command -v prlimit >/dev/null || {
  can_limit=0
  echo "NOTE: prlimit is not installed: the size-limit case is skipped"
}

# The church's files live in DIR/church (a small disk of their own where
# asked), the host game's in DIR/host. The caller is Wren, record 4 (bytes
# 944 to 1179 of PLAYER.DAT), with 20000 gold; today's ledger, a pot of 500.
# On seed 2 no key in the hall brings the orc.
seed=2
prepare() {
  d=$work/$1
  local disk=$2
  host=$d/host church=$d/church
  mkdir -p "$host" "$church"
  if [ "$disk" = small ]; then
    mount -t tmpfs -o size=256k tmpfs "$church"
    mounts+=("$church")
  fi
  remote_demo "$host" 1 INTERNAL
  sed -i "1s/.*/4\r/" "$host/INFO.1"
  printf '\x20\x4e\x00\x00' | dd of="$host/PLAYER.DAT" bs=1 seek=$((4 * 236 + 109)) conv=notrunc status=none
  mv "$host/LOGNOW.TXT" "$church/"
  rm "$host/MCHURCH.DAT" "$host/MRKPOOR.POT"
  printf '%s\r\nSomeone\r\n' "$(today_stamp)" >"$church/MCHURCH.DAT"
  printf '500\r\n' >"$church/MRKPOOR.POT"
  cp "$host/PLAYER.DAT" "$d/players.before"
  cp "$church/LOGNOW.TXT" "$d/news.before"
}

# fill KEEP: the church's disk full but for KEEP pages.
fill() {
  local avail bs
  bs=$(stat -f -c %S "$church")
  avail=$(stat -f -c %a "$church")
  fallocate -l $(((avail - $1) * bs)) "$church/.filler"
  avail=$(stat -f -c %a "$church")
  [ "$avail" = "$1" ] || fail "$what: the disk keeps $avail pages, not $1"
}

# play KIND ACTION: the caller enters and sets off the move; ACTION runs
# just before the key that sets it off (door_pid set).
play() {
  local kind=$1 action=$2 lines=("wait What will it be" "send E" "wait What will it be")
  case $kind in
    gift) lines+=("send G" "wait I'll give..." "mark cut" "sleep 300" 'send 250\r') ;;
    theft) lines+=("mark cut" "sleep 300" "send R") ;;
    candle) lines+=("send L" "wait It cost 10,000" "wait What will it be" "mark cut" "sleep 300" "send L") ;;
  esac
  lines+=(drain)
  printf '%s\n' "${lines[@]}" >"$d/script"
  rm -f "$d/caller.out"
  mkfifo "$d/caller.out"
  "$build/loopback_caller" --record "$d/caller.rec" "$d/script" >"$d/caller.out" 2>"$d/caller.err" &
  local cpid=$! port fd line
  exec {fd}<"$d/caller.out"
  read -r -t 10 -u "$fd" port || true
  (cd "$church" && exec env MCHURCH_COM1="tcp:127.0.0.1:$port" MCHURCH_SEED="$seed" \
    setsid "$build/mchurch" 1 "$host" </dev/null >/dev/null 2>"$d/door.err") &
  door_pid=$!
  if read -r -t 20 -u "$fd" line && [ "$line" = cut ]; then
    $action
  else
    fail "$what: the caller never reached the move: $(cat "$d/caller.err")"
  fi
  door_code=0
  wait "$door_pid" || door_code=$?
  wait "$cpid" || true
  exec {fd}<&-
}

# The move undone whole: the record and the pot as they were, the news
# untouched, nothing left behind, the caller told.
check_undone() {
  local code=$1 report=$2
  expect_eq "$what: exit code" "$code" "$door_code"
  expect_eq "$what: report" "$report" "$(grep -a -m1 '^Runtime error' "$d/door.err")"
  cmp -s "$d/players.before" "$host/PLAYER.DAT" || fail "$what: PLAYER.DAT changed"
  expect_eq "$what: pot" $'500\r' "$(cat "$church/MRKPOOR.POT")"
  cmp -s "$d/news.before" "$church/LOGNOW.TXT" || fail "$what: the news changed"
  [ -e "$church/MCHURCH.JNL" ] && fail "$what: the journal was left"
  local left
  left=$(cd "$church" && ls -A | grep '^\.' | grep -vx '.filler' | tr '\n' ' ' || true)
  [ -z "$left" ] || fail "$what: left behind: $left"
  grep -qaF "nothing was changed" "$d/caller.rec" || fail "$what: the caller was not told"
}

for kind in gift theft candle; do
  if ((can_mount)); then
    what="$kind, the journal on a full disk"
    prepare "$kind-journal" small
    full() { fill 0; }
    play "$kind" full
    check_undone 101 "Runtime error 101: Disk write error (MCHURCH.JNL)"

    what="$kind, the pot on a disk with room for the journal only"
    prepare "$kind-pot" small
    room_for_one() { fill 1; }
    play "$kind" room_for_one
    check_undone 101 "Runtime error 101: Disk write error (MRKPOOR.POT)"
  fi
  if ((can_limit)); then
    what="$kind, the record past a size limit"
    prepare "$kind-record" plain
    limit() { prlimit --pid "$door_pid" --fsize=1000:1000; }
    play "$kind" limit
    check_undone 101 "Runtime error 101: Disk write error ($host/PLAYER.DAT)"
  fi
done

finish
