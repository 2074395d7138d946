#!/usr/bin/env bash
# The web watch as a board (watch_board.py, in headless Chromium): eight
# nodes on one 1920x1080 screen, one shown alone, a node killed outright
# shown as stopped (and so in the listing), the page told of a restart with
# a new token, and going on by itself with a kept one.
# MCHURCH_WATCH_SCREENSHOT=DIR keeps the screenshots there.
# timeout: 150
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/watch_lib.bash"
need_browser
if [ ! -f "$build/watch-web/node_modules/@xterm/xterm/lib/xterm.js" ]; then
  echo "SKIP: mchurch-watch was built without its web server or its page's terminal"
  exit 0
fi
demos=()
for n in 1 2 3 4 5 6 7 8; do
  "$build/make_demo" "$work/node$n" --node "$n" >/dev/null
  demos+=("$work/node$n")
done
mkdir -m 700 "$watch_dir"
mkdir "$work/shots"
"$python" "$here/watch_board.py" "$build" "$watch_dir" "${demos[@]}" -- "$work/shots" ||
  fail "the browser checks failed"
# The node the page showed as stopped is so in the listing too.
"$build/mchurch-watch" --once "$watch_dir" >"$work/list.txt"
grep -qE '^2 +Galen Ashford +stopped \(last seen ' "$work/list.txt" ||
  fail "the listing does not show node 2 as stopped: $(cat "$work/list.txt")"
if [ -n "${MCHURCH_WATCH_SCREENSHOT:-}" ]; then
  mkdir -p "$MCHURCH_WATCH_SCREENSHOT"
  cp "$work"/shots/*.png "$MCHURCH_WATCH_SCREENSHOT/"
fi
finish
