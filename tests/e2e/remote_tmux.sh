#!/usr/bin/env bash
# Real clients on a real line through the kit's UART driver: a telnet
# client in tmux on a listen: connection, with the sysop's local screen in
# a second pane; a serial terminal program (picocom) on one end of a socat
# pty pair with the door on the other; the sysop's and the caller's keys in
# one visit, and F10 seen by the caller before the line closes.
# timeout: 40
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
for tool in telnet socat picocom; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/test installs it)"
    exit 0
  fi
done

# --- telnet on a listen: line, the sysop watching ---------------------------
d=$work/telnet
remote_demo "$d"
port=$(free_port)
start_door "$d" MCHURCH_COM1=listen:127.0.0.1:$port MCHURCH_SEED=5
wait_listening "$port" || fail "the door did not listen on $port"
tmux -u new-session -d -s "$caller" -x 80 -y 25 "telnet 127.0.0.1 $port; sleep 600"
caller_wait "What will it be Sir Galen ?" || fail "telnet caller saw no entrance"
wait_for "What will it be Sir Galen ?" || fail "the sysop saw no entrance"
# The caller's screen holds the same lines as the sysop's (the caller's
# terminal scrolls on a form feed rather than clearing, so compare lines).
pane | head -n 13 | sed 's/[[:space:]]*$//' >"$work/local.txt"
caller_pane | sed 's/[[:space:]]*$//' >"$work/remote.txt"
grep -qxF -f <(grep -v '^$' "$work/local.txt") "$work/remote.txt" || fail "caller's lines differ"
while IFS= read -r line; do
  [ -z "$line" ] && continue
  grep -qxF -- "$line" "$work/remote.txt" || fail "caller does not see: $line"
done <"$work/local.txt"
# A key takes effect without Enter.
caller_keys E
caller_wait "You step inside the church and look around." || fail "E from telnet"
wait_for "You step inside the church and look around." || fail "sysop screen after E"
# The sysop's keys work in the same visit: F7 adds two minutes on the clock.
clock_minutes() {  # the status clock's minutes, once the pane shows them
  local m i
  for ((i = 0; i < 40; i++)); do
    m=$(pane | tail -n1 | grep -o '[0-9]*:[0-9][0-9] *$' | cut -d: -f1 | tr -d ' ' || true)
    if [ -n "$m" ]; then
      echo "$m"
      return
    fi
    sleep 0.05
  done
}
before=$(clock_minutes)
keys F7
# Until the clock shows the two minutes more (a loaded machine may take a
# while to answer the key).
for ((i = 0; i < 100; i++)); do
  after=$(clock_minutes)
  [ -n "$before" ] && [ -n "$after" ] && [ "$((after - before))" -ge 1 ] && break
  sleep 0.05
done
if [ -z "$before" ] || [ -z "$after" ] || [ "$((after - before))" -lt 1 ]; then
  fail "F7 did not add time ('$before' -> '$after')"
  pane | tail -n 2
fi
# F10: the caller sees the message, then the line closes.
keys F10
caller_wait "Returning TO BBS, please stAND-by...." || fail "caller did not see the kick-off"
caller_wait "Connection closed by foreign host." || fail "the line did not close"
code=$(wait_exit "$d") || fail "door did not end after F10"
expect_eq "exit code after F10" 0 "$code"
tmux kill-session -t "$caller" 2>/dev/null || true

# --- the sysop's chat with a caller on telnet, through the FOSSIL driver ------
d=$work/chat
remote_demo "$d" 1 FOSSIL
port=$(free_port)
start_door "$d" MCHURCH_COM1=listen:127.0.0.1:$port MCHURCH_SEED=5
wait_listening "$port" || fail "the door did not listen on $port"
tmux -u new-session -d -s "$caller" -x 80 -y 25 "telnet 127.0.0.1 $port; sleep 600"
caller_wait "What will it be Sir Galen ?" || fail "FOSSIL caller saw no entrance"
wait_for "What will it be Sir Galen ?" || fail "the sysop saw no entrance (FOSSIL)"
pane | tail -n1 | grep -qF "Node 1" || fail "status line (FOSSIL)"
pane | head -n 11 >"$work/above.before"
keys F2
banner="With a blinding FLASH! A higher power appears before you!"
wait_for "$banner" || fail "the sysop saw no chat banner"
pane | grep -qF "[ESC] to exit." || fail "no local hint"
caller_wait "$banner" || fail "the caller saw no chat banner"
caller_pane | grep -qF "[ESC] to exit." && fail "the local hint reached the caller"
type_text "hello"
caller_wait "hello" || fail "the caller did not see the sysop's words"
tmux send-keys -t "$caller" -l "hi there"
sleep 0.2
wait_for "hellohi there" || fail "the sysop did not see the caller's words"
# The sysop's words in light cyan, the caller's own in yellow.
caller_colours=$(tmux capture-pane -p -e -t "$caller" | grep -F "hello")
case $caller_colours in
  *$'\e[1m'*$'\e[36m'*hello$'\e[33mhi there'*) ;;
  *) fail "chat colours on the caller's screen: $(printf '%s' "$caller_colours" | cat -v)" ;;
esac
# ESC from the caller ends it; rows 19 to 24 clear, the church above stays.
tmux send-keys -t "$caller" Escape
for ((i = 0; i < 100; i++)); do pane | grep -qF "$banner" || break; sleep 0.05; done
pane | grep -qF "$banner" && fail "the chat did not end on ESC from the caller"
pane | sed -n 19,24p | grep -q '[^[:space:]]' && fail "rows 19 to 24 not cleared"
pane | head -n 11 >"$work/above.after"
cmp -s "$work/above.before" "$work/above.after" || fail "the screen above the chat changed"
# F10 under the FOSSIL driver: the caller reads the message, the line closes.
keys F10
caller_wait "Returning TO BBS, please stAND-by...." || fail "FOSSIL caller did not see the kick-off"
caller_wait "Connection closed by foreign host." || fail "the FOSSIL line did not close"
code=$(wait_exit "$d") || fail "door did not end (chat)"
expect_eq "exit code (chat)" 0 "$code"
tmux kill-session -t "$caller" 2>/dev/null || true

# --- picocom on a socat pty pair --------------------------------------------
d=$work/serial
remote_demo "$d"
socat pty,raw,echo=0,link="$work/ttyDoor" pty,raw,echo=0,link="$work/ttyCaller" &
socat_pid=$!
for ((i = 0; i < 100; i++)); do [ -e "$work/ttyCaller" ] && break; sleep 0.05; done
tmux -u new-session -d -s "$caller" -x 80 -y 25 "picocom -q -b 38400 '$work/ttyCaller'; sleep 600"
sleep 0.3
start_door "$d" "MCHURCH_COM1=$work/ttyDoor" MCHURCH_SEED=5
caller_wait "What will it be Sir Galen ?" || fail "picocom caller saw no entrance"
caller_keys E
caller_wait "You step inside the church and look around." || fail "E from picocom"
# The line goes dead in the middle of the hall: carrier is lost.
kill "$socat_pid" 2>/dev/null || true
wait_for "Carrier Dropped, returning TO BBS." || fail "no carrier-loss message on the local screen"
code=$(wait_exit "$d") || fail "door did not end (serial)"
expect_eq "exit code (serial)" 0 "$code"
expect_eq "offset 155 after the line died" 0 "$(record_u8 "$d/PLAYER.DAT" 0 155)"
expect_eq "offset 170 after the line died" 0 "$(record_u8 "$d/PLAYER.DAT" 0 170)"
finish
