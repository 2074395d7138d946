#!/usr/bin/env bash
# How long the door takes to find out a caller's terminal on far lines:
# the door on listen:, a delay proxy (tools/delay_proxy.cpp) between it and
# the caller adding the same delay each way, and as the caller a real
# telnet in a UTF-8 tmux and a scripted code page 437 terminal whose type
# is ANSI (tests/e2e/term_caller.py). For each delay it prints what the
# door chose, the wait before its banner and the round trip it measured,
# as its node log gives them, the median of RUNS runs (and their range).
#
#   bench/far_lines.sh [BUILD_DIR] [RUNS]     (build, 5 runs)
#
# At the defaults it takes about five minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
runs=${2:-5}
delays=${MCHURCH_FAR_DELAYS:-0 50 150 300 500}

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mchurch make_demo delay_proxy >/dev/null
command -v tmux >/dev/null && command -v telnet >/dev/null ||
  { echo "far_lines.sh: needs tmux and telnet" >&2; exit 1; }

export LANG=C.UTF-8 LC_ALL=C.UTF-8
work=$(mktemp -d /tmp/mchurch-far-XXXXXX)
session="mchurch-far-$$"
trap 'tmux kill-session -t "$session" 2>/dev/null || true; tmux kill-session -t "$session-caller" 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# door DIR PORT: the demo door on listen:PORT in a tmux session of its own.
door() {
  "$build/make_demo" "$1" >/dev/null
  sed -i "9s/.*/1\r/" "$1/INFO.1"
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux -u new-session -d -s "$session" -x 80 -y 25 \
    "cd '$1' && env MCHURCH_COM1=listen:127.0.0.1:$2 MCHURCH_SEED=3 MCHURCH_LOG='$1/node-%n.log' '$build/mchurch' 1 '$1'; echo \$? > '$1/exit.code'; sleep 600"
  # Listening once it says it waits for its caller.
  for ((i = 0; i < 400; i++)); do
    grep -qs 'Waiting for a caller' "$1/node-1.log" && break
    sleep 0.05
  done
}
proxy() {
  rm -f "$work/proxy.port"
  "$build/delay_proxy" --delay "$1" "$2" >"$work/proxy.port" &
  proxy_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$work/proxy.port" ] && break
    sleep 0.05
  done
  proxy_port=$(head -n1 "$work/proxy.port")
}
until_file() {
  for ((i = 0; i < 400; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  return 1
}
# The terminal line's figures: choice, wait, round trip.
figures() {
  local line
  line=$(grep -E ' node 1 terminal: ' "$1" | head -n1)
  local chose=${line#* terminal: }
  chose=${chose%% (*}
  local waited trip
  waited=$(sed -nE 's/.* after ([0-9]+) ms.*/\1/p' <<<"$line")
  trip=$(sed -nE 's/.*, round trip ([0-9]+) ms.*/\1/p' <<<"$line")
  echo "$chose|$waited|$trip"
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%d (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

echo "| caller | delay each way | chosen | wait before the banner, ms | round trip, ms |"
echo "|---|---|---|---|---|"
for delay in $delays; do
  for caller in telnet cp437; do
    : >"$work/waits"
    : >"$work/trips"
    chosen=""
    for ((r = 0; r < runs; r++)); do
      d=$work/$caller-$delay-$r
      port=$(free_port)
      door "$d" "$port"
      proxy "$delay" "$port"
      if [ "$caller" = telnet ]; then
        tmux -u new-session -d -s "$session-caller" -x 80 -y 25 "telnet 127.0.0.1 $proxy_port; sleep 600"
        until_file "$d/node-1.log"
        for ((i = 0; i < 400; i++)); do
          grep -q ' terminal: ' "$d/node-1.log" && break
          sleep 0.05
        done
        tmux kill-session -t "$session-caller" 2>/dev/null || true
      else
        /usr/bin/python3 "$root/tests/e2e/term_caller.py" "$proxy_port" "$d/caller.bytes" cp437 ANSI
      fi
      until_file "$d/exit.code" || true
      wait "$proxy_pid" 2>/dev/null || true
      IFS='|' read -r c w t < <(figures "$d/node-1.log")
      chosen=$c
      echo "$w" >>"$work/waits"
      echo "$t" >>"$work/trips"
    done
    echo "| $caller | $delay ms | $chosen | $(median <"$work/waits") | $(median <"$work/trips") |"
  done
done
