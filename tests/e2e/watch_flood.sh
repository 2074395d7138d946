#!/usr/bin/env bash
# The web watch under a flood of connections that never show the token:
# mchurch-watch --web under `ulimit -n 1024` with 1,100 idle connections,
# then with them opened again as fast as the server lets them go, and under
# `ulimit -n 64` with 300; a node runs all along. Throughout, the sysop's
# page is answered within a second, the server does not spin (its CPU over
# the flood, from /proc, stays under 5% of a core) and it lets the idle
# connections go within seconds (watch_flood.py).
# timeout: 150
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/watch_lib.bash"
python=/usr/bin/python3
if [ ! -f "$build/watch-web/index.html" ]; then
  echo "SKIP: mchurch-watch was built without its web server (no Boost; scripts/test installs libboost-dev)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ] && [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 1400 ]; then
  echo "SKIP: the flood needs 1,400 descriptors and the hard limit is $(ulimit -Hn)"
  exit 0
fi
started=()
trap 'stop_pids "${started[@]}"; cleanup' EXIT

"$build/make_demo" "$work/one" --node 1 >/dev/null
door_local "$work/one" 1
started+=("$doorpid_1")
wait_socket 1 || fail "node 1 offers no socket"

# flood LIMIT COUNT SECONDS [refill]: a server of its own under the limit.
flood() {
  local limit=$1 url="" web_pid i
  shift
  (ulimit -n "$limit" && exec "$build/mchurch-watch" --web --port 0 "$watch_dir") \
    >"$work/web-$limit.out" 2>&1 &
  web_pid=$!
  started+=("$web_pid")
  for ((i = 0; i < 100; i++)); do
    url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+' "$work/web-$limit.out" || true)
    [ -n "$url" ] && break
    sleep 0.05
  done
  if [ -z "$url" ]; then
    fail "mchurch-watch --web printed no address: $(cat "$work/web-$limit.out")"
    return
  fi
  expect_eq "the server's descriptor limit" "$limit" \
    "$(awk '/^Max open files/ {print $4}' "/proc/$web_pid/limits")"
  "$python" "$here/watch_flood.py" "$url" "$web_pid" "$@" ||
    fail "the flood of $2 s under ulimit -n $limit ($*)"
  kill -TERM "$web_pid"
  wait "$web_pid" || fail "the server's exit code after the flood under ulimit -n $limit"
}

flood 1024 1100 8
flood 1024 1100 8 refill
flood 64 300 8
flood 64 300 8 refill

kill -TERM "$doorpid_1"
wait_gone "$doorpid_1" || fail "node 1 did not end on SIGTERM"
finish
