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
    setsid "$door_bin" 1 "$dir" </dev/null >/dev/null 2>"$dir/door.errpipe") &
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

# start_node DIR NODE SCRIPT-FILE [ENV=VALUE...]: node NODE's door in DIR
# (INFO.NODE names COM1 over TCP) with a loopback caller of its own playing
# the script, both in the background; their output goes to
# DIR/caller.NODE.out (the port, then each "mark"), DIR/caller.NODE.rec,
# DIR/caller.NODE.err and DIR/door.NODE.err. Sets node_door and
# node_caller. finish_node DOOR CALLER waits for both and sets
# node_door_code and node_caller_code.
start_node() {
  local dir=$1 node=$2 scriptfile=$3 port="" i
  shift 3
  : >"$dir/caller.$node.out"
  "$build/loopback_caller" --timeout 60 --record "$dir/caller.$node.rec" "$scriptfile" \
    >"$dir/caller.$node.out" 2>"$dir/caller.$node.err" &
  node_caller=$!
  for ((i = 0; i < 250; i++)); do
    port=$(head -n1 "$dir/caller.$node.out")
    [ -n "$port" ] && break
    sleep 0.02
  done
  (cd "$dir" && exec env MCHURCH_COM1="tcp:127.0.0.1:$port" MCHURCH_SEED="${seed:-7}" "$@" \
    setsid "$door_bin" "$node" "$dir" </dev/null >/dev/null 2>"$dir/door.$node.err") &
  node_door=$!
}
finish_node() {
  node_door_code=0
  wait "$1" || node_door_code=$?
  node_caller_code=0
  wait "$2" || node_caller_code=$?
}
# wait_mark DIR NODE TEXT [SECONDS]: until node NODE's caller has printed
# the mark TEXT.
wait_mark() {
  local i
  for ((i = 0; i < ${4:-20} * 50; i++)); do
    grep -qxF -- "$3" "$1/caller.$2.out" && return 0
    sleep 0.02
  done
  return 1
}
# cpu_ticks PID: the clock ticks of CPU time the process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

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
