#!/usr/bin/env bash
# How to call the door: --help and -h print the usage on standard output,
# --version the version the build was made as, each with exit code 0 and
# nothing on standard error; too few arguments show the kit's usage screen
# and then, with the terminal back as it was, the same usage on standard
# error, where it stays on the sysop's screen; --check without its
# directory names the usage too. Without a terminal and in one (tmux).
# timeout: 60
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"

source_dir=${MCHURCH_SOURCE_DIR:-$here/../..}
version=$(sed -n 's/^project(MurkValeChurch VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

"$build/mchurch" --help >"$work/help.txt" 2>/dev/null || true
head -n1 "$work/help.txt" | grep -q "^Usage: mchurch NODE DIR " || fail "--help: $(head -n3 "$work/help.txt")"
for word in "mchurch --check DIR [NODE]" MCHURCH_COM1 "listen:[HOST:]PORT" "fd:N" stdio \
  MCHURCH_LISTEN_TIMEOUT_MS MCHURCH_LOCK_TIMEOUT_MS MCHURCH_UART_TYPE MCHURCH_SEED MCHURCH_LOG \
  MCHURCH_WATCH "man mchurch"; do
  grep -qF -- "$word" "$work/help.txt" || fail "--help does not name $word"
done
awk 'length($0) > 79 { print "line " NR " is " length($0) " characters" }' "$work/help.txt" |
  while read -r long; do fail "--help: $long"; done

# run_plain ARGS...: the door with no terminal (a session of its own, no
# standard input); sets out, err and code.
run_plain() {
  code=0
  (cd "$work" && setsid "$build/mchurch" "$@" </dev/null >"$work/out" 2>"$work/err") || code=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# The table: arguments | exit code | standard output | standard error,
# each stream "usage" (the --help text exactly, as its last lines for
# standard error), "version", "empty", or "screen+usage" (the usage
# screen's lines, then the usage).
while IFS='|' read -r args want_code want_out want_err; do
  read -ra argv <<<"$args"
  run_plain "${argv[@]}"
  what="no terminal, args '${args}'"
  expect_eq "$what: exit code" "$want_code" "$code"
  case $want_out in
    usage) cmp -s "$work/out" "$work/help.txt" || fail "$what: standard output is not the usage" ;;
    version) expect_eq "$what: standard output" "mchurch (MurkVale Church) $version" "$out" ;;
    empty) expect_eq "$what: standard output" "" "$out" ;;
  esac
  case $want_err in
    empty) expect_eq "$what: standard error" "" "$err" ;;
    usage) cmp -s "$work/err" "$work/help.txt" || fail "$what: standard error is not the usage: $err" ;;
    screen+usage)
      grep -qF "**** One or more of the required param strings are missing!!!! ****" "$work/err" ||
        fail "$what: the usage screen's lines are not on standard error: $err"
      grep -qF 'MurkVale Church * C:\GAME\Directory' "$work/err" ||
        fail "$what: the 3RDPARTY.DAT line is not on standard error: $err"
      n=$(wc -l <"$work/help.txt")
      tail -n "$n" "$work/err" | cmp -s - "$work/help.txt" ||
        fail "$what: standard error does not end with the usage: $err"
      ;;
  esac
done <<'TABLE'
--help|0|usage|empty
-h|0|usage|empty
--version|0|version|empty
|0|empty|screen+usage
1|0|empty|screen+usage
--check|2|empty|usage
--check a b c|2|empty|usage
TABLE

# In a terminal: the usage screen shows on the alternate screen while it
# waits, and what is left on the sysop's screen afterwards is the usage.
need_tmux
# in_tmux NAME ARGS...: the door in a pane, standard output to NAME.out;
# its exit code lands in NAME.code.
in_tmux() {
  local name=$1
  shift
  tmux kill-session -t "$session" 2>/dev/null || true
  rm -f "$work/$name.code"
  tmux -u new-session -d -s "$session" -x 80 -y 25 \
    "cd '$work' && clear && '$build/mchurch' $* >'$work/$name.out'; echo \$? >'$work/$name.code'; sleep 600"
}
wait_code() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$work/$1.code" ] && { cat "$work/$1.code"; return 0; }
    sleep 0.05
  done
  echo timeout
}

in_tmux none
wait_for "**** One or more of the required param strings are missing!!!! ****" ||
  fail "terminal: the usage screen was not shown"
wait_for 'MurkVale Church * C:\GAME\Directory' || fail "terminal: no 3RDPARTY.DAT line"
expect_eq "terminal, no arguments: exit code" 0 "$(wait_code none)"
wait_for "Usage: mchurch NODE DIR" || fail "terminal: the usage is not left on the screen"
pane | grep -qF "The manual: man mchurch" || fail "terminal: the usage is cut short"
pane | grep -qF "One or more of the required param strings" &&
  fail "terminal: the usage screen was left behind"
expect_eq "terminal, no arguments: standard output" "" "$(cat "$work/none.out")"

in_tmux help --help
expect_eq "terminal, --help: exit code" 0 "$(wait_code help)"
cmp -s "$work/help.out" "$work/help.txt" || fail "terminal, --help: standard output is not the usage"
pane | grep -qF "Usage:" && fail "terminal, --help: the usage went to the terminal, not to standard output"

finish
