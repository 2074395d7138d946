#!/usr/bin/env bash
# A caller on a UTF-8 terminal and the node log: a real telnet client in a
# UTF-8 tmux on a listen:...,utf8 line sees the start-up box in box-drawing
# characters and the church as usual, and the log names the line and the
# kick-off; a headless node whose caller hangs up leaves a log that says
# so; without MCHURCH_LOG no file is written and a headless node's local
# messages go to standard error.
# timeout: 40
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
if ! command -v telnet >/dev/null; then
  echo "SKIP: telnet is not installed (scripts/test installs it)"
  exit 0
fi
# The caller's pane with everything that scrolled off it.
caller_capture=(-S -)
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}'
# log_has FILE REGEX: a line of the log matches (after the timestamp).
log_has() { grep -qE "^$stamp $2\$" "$1"; }

# --- telnet on a UTF-8 terminal -----------------------------------------------
d=$work/telnet
remote_demo "$d"
port=$(free_port)
start_door "$d" "MCHURCH_COM1=listen:127.0.0.1:$port,utf8" MCHURCH_SEED=5 \
  "MCHURCH_LOG=$work/tmux-%n.log"
wait_listening "$port" || fail "the door did not listen on $port"
tmux -u new-session -d -s "$caller" -x 80 -y 25 "telnet 127.0.0.1 $port; sleep 600"
caller_wait "What will it be Sir Galen ?" || fail "telnet caller saw no entrance"
wait_for "What will it be Sir Galen ?" || fail "the sysop saw no entrance"
bar=$(printf '─%.0s' $(seq 33))
for line in "┌$bar┐" "│       MurkVale Door Kit 1.0     │" "│  (c) 2026 the MurkVale Church   │" "└$bar┘"; do
  caller_pane | grep -qF -- "$line" || fail "the caller's box lacks: $line"
done
# The church as usual: every line of the sysop's entrance reaches the caller.
pane | head -n 13 | sed 's/[[:space:]]*$//' >"$work/local.txt"
caller_pane | sed 's/[[:space:]]*$//' >"$work/remote.txt"
while IFS= read -r line; do
  [ -z "$line" ] && continue
  grep -qxF -- "$line" "$work/remote.txt" || fail "caller does not see: $line"
done <"$work/local.txt"
tmux send-keys -t "$caller" E
caller_wait "You step inside the church and look around." || fail "E from the UTF-8 caller"
keys F10
caller_wait "Returning TO BBS, please stAND-by...." || fail "caller did not see the kick-off"
code=$(wait_exit "$d") || fail "door did not end after F10"
expect_eq "exit code after F10" 0 "$code"
tmux kill-session -t "$caller" 2>/dev/null || true
log=$work/tmux-1.log
log_has "$log" "node 1 start: caller Galen Ashford, UART on COM1, listen 127.0.0.1:$port telnet utf8" ||
  fail "no start line naming the line: $(cat "$log")"
log_has "$log" "node 1 end: kicked off, exit code 0" || fail "no kick-off end: $(cat "$log")"

# --- a headless node whose caller hangs up, under MCHURCH_LOG ------------------
cat >"$work/hangup.script" <<'SCRIPT'
wait What will it be
send E
wait You step inside
hangup
SCRIPT
d=$work/logged
remote_demo "$d"
mkdir -p "$work/logs"
start_caller "$work/hangup.script" "$work/logged.rec"
run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$caller_port" "MCHURCH_LOG=$work/logs/mchurch-%n.log"
wait "$caller_pid" || fail "caller script: $(cat "$work/caller.err")"
expect_eq "exit code after the hang-up" 0 "$door_code"
log=$work/logs/mchurch-1.log
if [ ! -f "$log" ]; then
  fail "no node log at $log"
else
  log_has "$log" "node 1 start: caller Galen Ashford, UART on COM1, tcp 127.0.0.1:$caller_port raw" ||
    fail "no start line"
  log_has "$log" "node 1 message: Carrier Dropped, returning TO BBS." || fail "no carrier message"
  log_has "$log" "node 1 end: carrier lost \\(.*\\), exit code 0" || fail "no carrier-loss end"
  expect_eq "node log lines" 4 "$(wc -l <"$log")"
  grep -qF "You step inside" "$log" && fail "what the caller saw is in the log"
fi
# The log went to the file only: standard error holds none of it.
grep -qaF "Carrier Dropped" "$d/door.out" && fail "messages on standard error despite MCHURCH_LOG"

# --- the same without MCHURCH_LOG: no file, the messages on standard error ----
d=$work/unlogged
remote_demo "$d"
ls -A "$d" | sort >"$work/files.before"
start_caller "$work/hangup.script" "$work/unlogged.rec"
run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$caller_port"
wait "$caller_pid" || fail "caller script (no log): $(cat "$work/caller.err")"
expect_eq "exit code after the hang-up (no log)" 0 "$door_code"
ls -A "$d" | grep -vxE 'door\.(out|code)|MCHURCH\.LCK' | sort >"$work/files.after"
cmp -s "$work/files.before" "$work/files.after" ||
  fail "files appeared without MCHURCH_LOG: $(comm -13 "$work/files.before" "$work/files.after" | tr '\n' ' ')"
expect_eq "files in the log directory" "mchurch-1.log" "$(ls -A "$work/logs")"
grep -qE "^$stamp node 1 message: Carrier Dropped, returning TO BBS\.\$" "$d/door.out" ||
  fail "the headless node's messages are not on standard error: $(cat "$d/door.out")"
finish
