# Helpers for the fault scripts (needs lib.bash): a door and a loopback
# caller in a directory of their own, so that many can run at once, with a
# hook that runs when the caller's script says "mark cut".

# visit DIR SCRIPT-FILE [ACTION [PREFIX...]]: the loopback caller plays the
# script against the door in DIR (COM1 over TCP, MCHURCH_SEED=$seed); when
# the caller prints "cut", ACTION runs with $door_pid set. PREFIX, when
# given, is a command the door is started through (prlimit, say). Sets
# door_code and caller_code and writes the exit code to DIR/door.code.
visit() {
  local dir=$1 scriptfile=$2 action=${3:-}
  shift 3 2>/dev/null || shift $#
  rm -f "$dir/caller.out"
  mkfifo "$dir/caller.out"
  "$build/loopback_caller" --record "$dir/caller.rec" "$scriptfile" \
    >"$dir/caller.out" 2>"$dir/caller.err" &
  local cpid=$! port="" line="" fd
  exec {fd}<"$dir/caller.out"
  read -r -t 10 -u "$fd" port || true
  # Standard error goes through a pipe: a file size limit on the door
  # would cut its report short in a file.
  rm -f "$dir/door.errpipe"
  mkfifo "$dir/door.errpipe"
  cat "$dir/door.errpipe" >"$dir/door.err" &
  local epid=$!
  (cd "$dir" && exec "$@" env MCHURCH_COM1="tcp:127.0.0.1:$port" MCHURCH_SEED="${seed:-7}" \
    setsid "$build/mchurch" 1 "$dir" </dev/null >/dev/null 2>"$dir/door.errpipe") &
  door_pid=$!
  if [ -n "$action" ]; then
    if read -r -t 20 -u "$fd" line && [ "$line" = cut ]; then
      $action
    else
      fail "$dir: the caller never reached the cut: $(cat "$dir/caller.err")"
    fi
  fi
  door_code=0
  wait "$door_pid" || door_code=$?
  echo "$door_code" >"$dir/door.code"
  caller_code=0
  wait "$cpid" || caller_code=$?
  wait "$epid" || true
  rm -f "$dir/door.errpipe"
  exec {fd}<&-
}

# snapshot DIR: a copy of every regular file in DIR goes to DIR/before.
snapshot() {
  local dir=$1 f
  mkdir -p "$dir/before"
  for f in "$dir"/*; do
    [ -f "$f" ] && cp -p "$f" "$dir/before/"
  done
  return 0
}

# unchanged DIR WHAT FILE...: each file byte for byte as in the snapshot.
unchanged() {
  local dir=$1 what=$2 f
  shift 2
  for f in "$@"; do
    cmp -s "$dir/before/$f" "$dir/$f" || fail "$what: $f changed"
  done
  return 0
}

# record_with OUT FIELD...: record 0 of $case_dir/before/PLAYER.DAT with
# fields changed, each given as OFFSET:i16=VALUE, OFFSET:i32=VALUE or
# OFFSET:u8=VALUE.
record_with() {
  local out=$1 lineSpec off kind value bytes
  shift
  head -c 236 "$case_dir/before/PLAYER.DAT" >"$out"
  for lineSpec in "$@"; do
    off=${lineSpec%%:*}
    kind=${lineSpec#*:}
    kind=${kind%%=*}
    value=${lineSpec#*=}
    case $kind in
      u8) bytes=$(printf '\\x%02x' $((value & 255))) ;;
      i16) bytes=$(printf '\\x%02x\\x%02x' $((value & 255)) $(((value >> 8) & 255))) ;;
      i32)
        bytes=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((value & 255)) $(((value >> 8) & 255)) \
          $(((value >> 16) & 255)) $(((value >> 24) & 255)))
        ;;
    esac
    printf '%b' "$bytes" | dd of="$out" bs=1 seek="$off" conv=notrunc status=none
  done
}

# The DOS date stamp of today: year, month, day and weekday, no zeros.
today_stamp() { date +%Y%-m%-d%w; }
