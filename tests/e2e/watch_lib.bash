# Helpers for the watch tests: headless doors whose callers a loopback
# caller plays, on stdio or an inherited descriptor, all offering their
# screens in one watch directory. Sourced after lib.bash.

watch_dir=$work/watch
export MCHURCH_WATCH=$watch_dir

need_socat() {
  if ! command -v socat >/dev/null; then
    echo "SKIP: socat is not installed (scripts/test installs it)"
    exit 0
  fi
}

# node_demo DIR NODE [FOSSIL]: a demo directory whose INFO.<NODE> puts the
# caller on COM1 through the UART driver (or FOSSIL).
node_demo() {
  local dir=$1 node=$2 fossil=${3:-INTERNAL}
  "$build/make_demo" "$dir" --node "$node" >/dev/null
  sed -i "9s/.*/1\r/; 10s/.*/38400\r/; 12s/.*/$fossil\r/" "$dir/INFO.$node"
}

# caller_for NAME SCRIPT: a loopback caller playing SCRIPT; sets
# callerport_NAME and callerpid_NAME. What it prints (the port, then its
# marks) is in $work/NAME.out, what it received in $work/NAME.rec.
caller_for() {
  local name=$1 script=$2 i
  "$build/loopback_caller" --timeout 60 --record "$work/$name.rec" "$script" \
    >"$work/$name.out" 2>"$work/$name.err" &
  printf -v "callerpid_$name" '%s' "$!"
  for ((i = 0; i < 100; i++)); do
    [ -s "$work/$name.out" ] && break
    sleep 0.05
  done
  printf -v "callerport_$name" '%s' "$(head -n1 "$work/$name.out")"
}

# door_on_line DIR NODE HOW PORT: the door of NODE in DIR, headless (a
# session of its own, no terminal), its caller on standard input and output
# (HOW=stdio) or on descriptor 3 (HOW=fd), joined by socat to the loopback
# caller on PORT. The door's exit code lands in DIR/exit.code; sets
# doorpid_NODE to the door's own pid once it runs.
door_on_line() {
  local dir=$1 node=$2 how=$3 port=$4 line_spec opts="" i
  rm -f "$dir/exit.code" "$dir/door.pid"
  if [ "$how" = fd ]; then
    line_spec=fd:3
    opts=",fdin=3,fdout=3"
  else
    line_spec=stdio
  fi
  # The door's pid, then its exit code, from a wrapper that socat starts.
  cat >"$dir/run-door.sh" <<WRAPPER
#!/bin/sh
sh -c 'echo \$\$ >door.pid; exec "\$0" "\$@"' "$build/mchurch" "$node" "$dir"
echo \$? >exit.code
WRAPPER
  chmod +x "$dir/run-door.sh"
  (cd "$dir" && MCHURCH_COM1=$line_spec exec setsid socat "TCP:127.0.0.1:$port" \
    "SYSTEM:$dir/run-door.sh$opts" 2>"$dir/socat.err") &
  for ((i = 0; i < 100; i++)); do
    [ -s "$dir/door.pid" ] && break
    sleep 0.05
  done
  printf -v "doorpid_$node" '%s' "$(cat "$dir/door.pid" 2>/dev/null)"
}

# door_local DIR NODE: a local visit of NODE in DIR, headless: it waits at
# the entrance for a key that only a watcher can give. Sets doorpid_NODE.
door_local() {
  local dir=$1 node=$2
  (cd "$dir" && exec setsid "$build/mchurch" "$node" "$dir" </dev/null >"$dir/door.out" 2>&1) &
  printf -v "doorpid_$node" '%s' "$!"
}

# wait_socket NODE [SECONDS]: until the node's watch socket is there.
wait_socket() {
  local i
  for ((i = 0; i < ${2:-10} * 20; i++)); do
    [ -S "$watch_dir/node-$1.sock" ] && return 0
    sleep 0.05
  done
  return 1
}

# wait_gone PID [SECONDS]: until the process has ended.
wait_gone() {
  local i
  for ((i = 0; i < ${2:-10} * 20; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

# wait_mark NAME TEXT [SECONDS]: until the caller NAME printed the mark.
wait_mark() {
  local i
  for ((i = 0; i < ${3:-10} * 20; i++)); do
    grep -qxF -- "$2" "$work/$1.out" && return 0
    sleep 0.05
  done
  echo "--- caller $1 never marked '$2'; it received:"
  tr -c '[:print:]\n' '.' <"$work/$1.rec" | tail -n 15
  return 1
}

# Ends, each by its own pid, whatever the test started and left running.
stop_pids() {
  local p
  for p in "$@"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
}

# need_browser: headless Chromium, its WebDriver and Debian's selenium for
# /usr/bin/python3 (set as $python), or the script is skipped.
need_browser() {
  python=/usr/bin/python3
  local tool
  for tool in chromium chromedriver; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/test installs it)"
      exit 0
    fi
  done
  if ! "$python" -c "import selenium" 2>/dev/null; then
    echo "SKIP: python3-selenium is not installed (scripts/test installs it)"
    exit 0
  fi
}
