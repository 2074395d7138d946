# Helpers for the end-to-end tests: a door in a tmux pane, keys sent as a
# sysop types them, the pane's text waited for and compared.
set -euo pipefail

build=${MCHURCH_BUILD_DIR:?set MCHURCH_BUILD_DIR to the build directory}
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# The draws fixed unless a script says otherwise: an orc met by chance in
# the hall (one screen in 40) would take a scripted caller's keys.
export MCHURCH_SEED=${MCHURCH_SEED:-7}
# The door as the scripts start it; door_for_others puts a copy where
# another local user can reach it.
door_bin=$build/mchurch
session="mchurch-e2e-$$"
work=$(mktemp -d /tmp/mchurch-e2e-XXXXXX)
failures=0

# A tmux server of the script's own, its socket under $work: scripts run
# at once, and in a server they shared, one ending its last session would
# take the server down under another's new session ("server exited
# unexpectedly"). It stays up while the script has no session (between a
# kill-session and the next new-session), until the cleanup ends it.
export TMUX_TMPDIR=$work
if command -v tmux >/dev/null; then
  tmux start-server \; set-option -s exit-empty off
fi

cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

need_tmux() {
  if ! command -v tmux >/dev/null; then
    echo "SKIP: tmux is not installed (scripts/test installs it)"
    exit 0
  fi
}

need_telnet() {
  if ! command -v telnet >/dev/null; then
    echo "SKIP: telnet is not installed (scripts/test installs it)"
    exit 0
  fi
}

# A node log line's time stamp, as an extended regular expression.
log_stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}'

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start_door DIR [ENV...]: runs mchurch 1 DIR in DIR inside a new pane;
# the exit code lands in DIR/exit.code.
start_door() {
  local dir=$1
  shift
  tmux kill-session -t "$session" 2>/dev/null || true
  rm -f "$dir/exit.code"
  tmux -u new-session -d -s "$session" -x 80 -y 25 \
    "cd '$dir' && env $* '$build/mchurch' 1 '$dir'; echo \$? > '$dir/exit.code'; sleep 600"
}

pane() { tmux capture-pane -p -t "$session"; }
pane_colours() { tmux capture-pane -p -e -t "$session"; }

# wait_for TEXT [SECONDS]: until the pane shows TEXT.
wait_for() {
  local text=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if pane | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  echo "--- pane while waiting for: $text"
  pane
  echo "---"
  return 1
}

# wait_exit DIR [SECONDS]: until the door has ended; prints its exit code.
wait_exit() {
  local dir=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if [ -s "$dir/exit.code" ]; then
      cat "$dir/exit.code"
      return 0
    fi
    sleep 0.05
  done
  echo "timeout"
  return 1
}

# keys K...: each as a key press (tmux key names: Enter, F10, ...).
keys() {
  local k
  for k in "$@"; do
    tmux send-keys -t "$session" "$k"
    sleep 0.05
  done
}
# type TEXT: the characters of TEXT, literally.
type_text() { tmux send-keys -t "$session" -l -- "$1"; sleep 0.05; }

# Little-endian numbers of the player record k at an offset.
record_i32() { od -An -t d4 -j $(($2 * 236 + $3)) -N4 "$1" | tr -d ' '; }
record_i16() { od -An -t d2 -j $(($2 * 236 + $3)) -N2 "$1" | tr -d ' '; }
record_u8() { od -An -t u1 -j $(($2 * 236 + $3)) -N1 "$1" | tr -d ' '; }

expect_eq() {  # what, expected, actual
  if [ "$2" != "$3" ]; then fail "$1: expected '$2', got '$3'"; fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# --- a caller on a loopback line -----------------------------------------

# remote_demo DIR [COMPORT [FOSSIL]]: a demo directory whose drop file
# names a serial port (1 by default), through the UART driver or FOSSIL.
remote_demo() {
  local dir=$1 port=${2:-1} fossil=${3:-INTERNAL}
  "$build/make_demo" "$dir" >/dev/null
  sed -i "9s/.*/$port\r/; 12s/.*/$fossil\r/" "$dir/INFO.1"
}

# start_caller SCRIPT RECORD: the loopback caller, listening; sets
# caller_port and caller_pid.
start_caller() {
  local script=$1 record=$2
  rm -f "$work/caller.port"
  "$build/loopback_caller" --record "$record" "$script" >"$work/caller.port" 2>"$work/caller.err" &
  caller_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$work/caller.port" ] && break
    sleep 0.05
  done
  caller_port=$(head -n1 "$work/caller.port")
}

# start_proxy DELAY DOOR_PORT: a delay proxy (each direction DELAY ms) in
# front of a door listening on DOOR_PORT; sets proxy_port and proxy_pid.
start_proxy() {
  rm -f "$work/proxy.port"
  "$build/delay_proxy" --delay "$1" "$2" >"$work/proxy.port" 2>"$work/proxy.err" &
  proxy_pid=$!
  local i=0
  while [ ! -s "$work/proxy.port" ] && [ $((i++)) -lt 100 ]; do
    sleep 0.05
  done
  proxy_port=$(head -n1 "$work/proxy.port")
}

# run_headless DIR ENV...: the door with no terminal, standard input
# closed; sets door_code.
run_headless() {
  local dir=$1
  shift
  door_code=0
  (cd "$dir" && env "$@" setsid "$build/mchurch" 1 "$dir" </dev/null >"$dir/door.out" 2>&1) ||
    door_code=$?
  echo "$door_code" >"$dir/door.code"
}

# visit_script: a loopback caller's script of a whole visit (enter, give
# 250, leave for town), for loopback_caller.
visit_script() {
  cat <<'SCRIPT'
wait What will it be
send E
wait What will it be
send G
wait I'll give...
send 250\r
wait Thank you.
send x
wait What else do you wish to do?
send T
wait Back to town you go!!
send x
drain
SCRIPT
}

# --- a caller in a second tmux session -------------------------------------

caller="$session-caller"
trap 'tmux kill-session -t "$caller" 2>/dev/null || true; cleanup' EXIT
# Extra capture-pane options for the caller's pane ("-S -" to include what
# scrolled off it).
caller_capture=()

caller_pane() { tmux capture-pane -p "${caller_capture[@]}" -t "$caller"; }

# wait_listening PORT: until the door in the sysop's pane listens on
# 127.0.0.1:PORT (it says so once the port is open), however long a loaded
# machine takes to start it; the first connection is its caller, so none
# is made to find out.
wait_listening() {
  wait_for "Waiting for a caller on COM1: listen 127.0.0.1:$1 " 20
}

# telnet_to_entrance PORT: telnet in the caller's pane to the door
# listening on PORT; until both panes show the entrance, the same, with
# telnet's own lines and the start-up box cleared.
telnet_to_entrance() {
  wait_listening "$1" || fail "the door did not listen on $1"
  tmux -u new-session -d -s "$caller" -x 80 -y 25 "telnet 127.0.0.1 $1; sleep 600"
  caller_wait "What will it be Sir Galen ?" || fail "the caller saw no entrance"
  wait_for "What will it be Sir Galen ?" || fail "the sysop saw no entrance"
  same_screen "entrance"
  caller_pane | grep -qF "Connected to" && fail "telnet's lines were not cleared"
  caller_pane | grep -qF "MurkVale Door Kit" && fail "the start-up box was not cleared"
  return 0
}

# Rows 1 to 24 of a pane, trailing blanks cut.
rows() { sed -n 1,24p | sed 's/[[:space:]]*$//'; }

# same_screen WHAT: until the caller's pane holds the sysop's rows 1 to 24
# and nothing below them.
same_screen() {
  local i
  for ((i = 0; i < 100; i++)); do
    pane | rows >"$work/sysop.txt"
    caller_pane | rows >"$work/caller.txt"
    if cmp -s "$work/sysop.txt" "$work/caller.txt" &&
      [ -z "$(caller_pane | sed -n '25,$p' | tr -d '[:space:]')" ]; then
      return 0
    fi
    sleep 0.05
  done
  fail "$1: the caller's pane is not the sysop's screen"
  diff "$work/sysop.txt" "$work/caller.txt" | head -n 20 || true
}
caller_wait() {
  local text=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if caller_pane | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  echo "--- caller pane while waiting for: $text"
  caller_pane
  echo "---"
  return 1
}
caller_keys() {
  local k
  for k in "$@"; do
    tmux send-keys -t "$caller" "$k"
    sleep 0.05
  done
}
# free_port: a port on 127.0.0.1 that nobody uses, as the system picks it
# for a bind to port 0 (so checkouts testing at once on one machine do not
# meet on a fixed range). The door binds it a moment later.
free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# door_for_others: a copy of the door in the test's own directory (made
# reachable by every user), started from then on: a build under a home
# directory such as /root is no other user's to enter. The test runs as
# root here, so the copy is root's, as an installed door is.
door_for_others() {
  chmod 0755 "$work"
  mkdir -p "$work/door"
  cp "$build/mchurch" "$work/door/mchurch"
  chmod 0755 "$work/door" "$work/door/mchurch"
  door_bin=$work/door/mchurch
}
