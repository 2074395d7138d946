#!/usr/bin/env bash
# The sysop's watch in a browser: mchurch-watch --web with headless
# Chromium driven over WebDriver (watch_web.py): the page shows node 1 (its
# caller on stdio) and node 2 (a local visit started while the page is
# open), code page 437 as its characters and the entrance's colours in a
# screenshot, keys from the page's keyboard act on node 2, the F10 button
# ends node 1's visit and node 1 leaves the page; nothing is served without
# the token; a line for node 2's caller sent from the page shows on its row
# 24 and in its log. MCHURCH_WATCH_SCREENSHOT=FILE keeps the page's
# screenshot.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/watch_lib.bash"
need_socat
need_browser
if [ ! -f "$build/watch-web/index.html" ]; then
  echo "SKIP: mchurch-watch was built without its web server (no Boost; scripts/test installs libboost-dev)"
  exit 0
fi
if [ ! -f "$build/watch-web/node_modules/@xterm/xterm/lib/xterm.js" ]; then
  if command -v npm >/dev/null; then
    fail "npm is there but the build did not install xterm.js"
    finish
  fi
  echo "SKIP: npm is not installed, so the page has no terminal (scripts/test installs it)"
  exit 0
fi
started=()
trap 'stop_pids "${started[@]}"; cleanup' EXIT

cat >"$work/one.script" <<'SCRIPT'
wait What will it be
mark entrance
wait Returning TO BBS, please stAND-by....
drain
SCRIPT
d1=$work/one
d2=$work/two
node_demo "$d1" 1
"$build/make_demo" "$d2" --node 2 >/dev/null
caller_for one "$work/one.script"
started+=("$callerpid_one")
door_on_line "$d1" 1 stdio "$callerport_one"
started+=("$doorpid_1")
wait_mark one entrance || fail "node 1's caller saw no entrance"
wait_socket 1 || fail "node 1 offers no socket"

"$build/mchurch-watch" --web --port 0 "$watch_dir" >"$work/web.out" 2>&1 &
web_pid=$!
started+=("$web_pid")
for ((i = 0; i < 100; i++)); do
  url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+' "$work/web.out" || true)
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || fail "mchurch-watch --web printed no address: $(cat "$work/web.out")"

cat >"$work/start-two.sh" <<START
#!/bin/sh
(cd '$d2' && MCHURCH_WATCH='$watch_dir' exec setsid '$build/mchurch' 2 '$d2' </dev/null >door.out 2>&1) &
echo \$! >'$d2/door.pid'
START
chmod +x "$work/start-two.sh"

mkdir -p "$work/shots"
if [ -n "$url" ]; then
  "$python" "$here/watch_web.py" "$url" "$work/start-two.sh" "$work/shots" ||
    fail "the browser checks failed"
fi
grep -qF "The sysop's message to the caller: The board closes at midnight" "$d2/door.out" ||
  fail "the message is not in node 2's log (standard error): $(cat "$d2/door.out")"
if [ -s "$d2/door.pid" ]; then
  pid2=$(cat "$d2/door.pid")
  started+=("$pid2")
  kill -TERM "$pid2"
  wait_gone "$pid2" || fail "node 2 did not end on SIGTERM"
  [ -e "$watch_dir/node-2.sock" ] && fail "node 2's socket outlived SIGTERM"
fi
wait "$callerpid_one" || fail "node 1's caller: $(cat "$work/one.err")"
code=$(wait_exit "$d1") || fail "node 1 did not end after F10"
expect_eq "node 1's exit code after the F10 button" 0 "$code"
if [ -n "${MCHURCH_WATCH_SCREENSHOT:-}" ] && [ -f "$work/shots/page.png" ]; then
  cp "$work/shots/page.png" "$MCHURCH_WATCH_SCREENSHOT"
fi
finish
