#!/usr/bin/env bash
# The local screen on a real terminal: screen_demo runs in a detached tmux
# pane; the pane's text and colours must show its picture (box glyphs of
# code page 437 included), a key must come back decoded, and afterwards the
# shell's screen and terminal modes must be back as they were, after a key
# and after a SIGTERM alike.
# timeout: 30
set -euo pipefail

if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed"
  exit 0
fi

build=${MCHURCH_BUILD_DIR:?MCHURCH_BUILD_DIR must name the build directory}
demo=$build/screen_demo
if [ ! -x "$demo" ]; then
  echo "FAIL: $demo was not built"
  exit 1
fi

export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset TMUX  # a tmux of our own, also when the tests run inside one
work=$(mktemp -d)
# The server's socket in the work directory, which the cleanup takes away
# (tmux leaves it behind when the server is killed).
export TMUX_TMPDIR=$work
sock=mchurch-term-$$
tm() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

capture() { tm capture-pane -p -t t "$@"; }

# Waits up to 10 s for a line matching an extended regular expression.
wait_for() {
  local i
  for i in $(seq 1 200); do
    if capture | grep -qE -- "$1"; then return 0; fi
    sleep 0.05
  done
  echo "--- pane:"
  capture
  echo "---"
  return 1
}

tm -u new-session -d -s t -x 80 -y 25 "env PS1='$ ' LANG=C.UTF-8 LC_ALL=C.UTF-8 bash --norc --noprofile"
tm set -g status off
tm resize-window -t t -x 80 -y 25 2>/dev/null || true
size=$(tm display -p -t t '#{pane_width}x#{pane_height}')
[ "$size" = 80x25 ] || fail "pane is $size, not 80x25"

# --- the picture, then a function key --------------------------------------
# Markers waited for are printed as a result ($?, $((...))), so the typed
# command line itself never matches them.
tm send-keys -t t "echo before-the-demo; $demo 20000; echo demo-exit=\$?" Enter
wait_for "screen_demo: press a key$" || fail "the picture did not appear"

cat >"$work/expected" <<'EOF'
┌────────────────────────────┐
│ MurkVale screen test       │
│ ☺ ► ▲ ░▒▓█ é £ ½           │
└────────────────────────────┘

Colours: 0123456789ABCDEF
Backgrounds: 01234567
Blinking red
EOF
for _ in $(seq 1 16); do echo >>"$work/expected"; done
echo " screen_demo: press a key" >>"$work/expected"
capture >"$work/screen"
if ! diff -u "$work/expected" "$work/screen"; then
  fail "the pane does not show the picture"
fi

capture -e >"$work/colours"
has_sgr() {  # row, SGR text, what
  if ! sed -n "$1p" "$work/colours" | grep -qF -- "$2"; then fail "row $1: no $3"; fi
}
esc=$'\e'
has_sgr 1 "${esc}[96m" "bright cyan box"
has_sgr 6 "${esc}[31m4" "red 4 (PC red is colour 4)"
has_sgr 6 "${esc}[34m1" "blue 1"
has_sgr 6 "${esc}[93mE" "yellow E"
has_sgr 7 "${esc}[44m1" "blue background"
has_sgr 7 "${esc}[43m6" "brown background"
has_sgr 8 "${esc}[5m" "blink"
has_sgr 25 "${esc}[93m" "yellow status text"
has_sgr 25 "${esc}[45m" "magenta status background"

[ "$(tm display -p -t t '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
cursor=$(tm display -p -t t '#{cursor_x},#{cursor_y},#{cursor_flag}')
[ "$cursor" = "4,9,1" ] || fail "cursor is $cursor, not column 5 row 10 and shown"

tm send-keys -t t F1
wait_for "demo-exit=[0-9]" || fail "the demo did not end after a key"
capture >"$work/after"
grep -qF "screen_demo key: 00 3B" "$work/after" || fail "F1 did not come as 0, 3Bh"
grep -qF "demo-exit=0" "$work/after" || fail "the demo did not exit with 0"
grep -qF "before-the-demo" "$work/after" || fail "the shell's screen is not back"
grep -qF "MurkVale" "$work/after" && fail "the picture stayed on the normal screen"
[ "$(tm display -p -t t '#{alternate_on}')" = 0 ] || fail "still on the alternate screen"
[ "$(tm display -p -t t '#{cursor_flag}')" = 1 ] || fail "the cursor stayed hidden"

check_modes() {  # what
  tm send-keys -t t clear Enter "stty -a | tr -s ' ;' '\n\n' | grep -E '^-?(icanon|echo|isig|icrnl)\$' | tr '\n' ' '; echo modes-\$((40 + 2))" Enter
  wait_for "modes-42" || true
  local modes
  modes=$(capture | grep 'modes-42$' | tail -1)
  for m in icanon echo isig icrnl; do
    case " $modes " in
      *" $m "*) ;;
      *) fail "$1: $m is not back on (stty: $modes)" ;;
    esac
  done
}
check_modes "after a key"

# --- a lone Escape -----------------------------------------------------------
tm send-keys -t t clear Enter "$demo 20000; echo demo-exit=\$?" Enter
wait_for "screen_demo: press a key$" || fail "the picture did not appear again"
tm send-keys -t t Escape
wait_for "demo-exit=[0-9]" || fail "the demo did not end after Escape"
capture | grep -qF "screen_demo key: 1B" || fail "Escape did not come as 1Bh"

# --- SIGTERM restores the terminal and still ends the program ----------------
tm send-keys -t t clear Enter "bash -c 'echo \$\$ >$work/pid; exec $demo 20000'; echo demo-exit=\$?" Enter
wait_for "screen_demo: press a key$" || fail "the picture did not appear for the signal test"
kill -TERM "$(cat "$work/pid")"
wait_for "demo-exit=[0-9]" || fail "the demo did not end on SIGTERM"
capture | grep -qF "demo-exit=143" || fail "SIGTERM did not end the demo as a signal (128+15)"
[ "$(tm display -p -t t '#{alternate_on}')" = 0 ] || fail "still on the alternate screen after SIGTERM"
check_modes "after SIGTERM"

if [ "$failures" -ne 0 ]; then
  echo "terminal_tmux: $failures check(s) failed"
  exit 1
fi
echo "terminal_tmux: all checks passed"
