#!/usr/bin/env bash
# mchurch --check DIR [NODE], run as a sysop runs it, from the church's
# directory: a good set-up passes (exit 0), and each fault a visit would
# fail on gives a line that names it and exit code 1. The check changes
# nothing in either directory and leaves no file behind.
# timeout: 60
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"

user="mchck$$"
have_user=0
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
  useradd --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null; then
  have_user=1
  trap 'userdel "$user" 2>/dev/null || true; cleanup' EXIT
  door_for_others
fi

# new_case NAME: a host game directory $g (make_demo's, its drop file on
# COM1) and a church directory $c beside it, with an empty ledger and pot
# and LOGNOW.TXT a link to the host game's news.
new_case() {
  g=$work/$1/game
  c=$work/$1/church
  mkdir -p "$c"
  "$build/make_demo" "$g" >/dev/null
  sed -i "9s/.*/1\r/" "$g/INFO.1"
  rm "$g/MCHURCH.DAT" "$g/MRKPOOR.POT"
  : >"$c/MCHURCH.DAT"
  printf '500\r\n' >"$c/MRKPOOR.POT"
  ln -s "$g/LOGNOW.TXT" "$c/LOGNOW.TXT"
}

# listing: every file in both directories with its size, mode, owner, time
# and contents' sum, so that a check that changed anything shows. (The
# directories' own times move: the check makes and removes a file of its
# own in the church's.)
listing() {
  (cd "$work/$name" && find . ! -type d -printf '%p %s %m %u %T@ %l\n' | sort &&
    find . -type d -printf '%p %m %u\n' | sort && find . -type f -exec md5sum {} + | sort)
}

# The drop file names COM1; on a machine with no serial port the default
# /dev/ttyS0 would be a fault of its own.
export MCHURCH_COM1=listen:2323

# check NAME EXIT PATTERN [ENV...]: runs the check in the church directory
# (as $as_user when set) for node 1 (or $node), and expects the exit code and a line
# matching PATTERN (a grep -E pattern).
check() {
  local what=$1 want=$2 pattern=$3 code=0
  shift 3
  local before
  before=$(listing)
  # NODE is 1 unless $node says otherwise (set and empty: none given).
  local args=("$g")
  [ -n "${node-1}" ] && args+=("${node-1}")
  local run=(env "$@" "$door_bin" --check "${args[@]}")
  if [ -n "${as_user:-}" ]; then
    run=(setpriv --reuid="$(id -u "$as_user")" --regid="$(id -g "$as_user")" --clear-groups "${run[@]}")
  fi
  (cd "$c" && "${run[@]}" </dev/null >"$work/$name.out" 2>"$work/$name.err") || code=$?
  expect_eq "$what: exit code" "$want" "$code"
  grep -qE -- "$pattern" "$work/$name.out" ||
    fail "$what: no line matching '$pattern' in: $(cat "$work/$name.out" "$work/$name.err")"
  if [ "$want" = 0 ]; then
    grep -q '^FAIL' "$work/$name.out" && fail "$what: a fault on a good set-up: $(grep '^FAIL' "$work/$name.out")"
    tail -n1 "$work/$name.out" | grep -q "^A visit would go ahead" || fail "$what: last line: $(tail -n1 "$work/$name.out")"
  else
    tail -n1 "$work/$name.out" | grep -q "^A visit would fail: " || fail "$what: last line: $(tail -n1 "$work/$name.out")"
  fi
  expect_eq "$what: files changed" "$before" "$(listing)"
  return 0
}

name=good
new_case $name
check "a good set-up" 0 "^OK    LOGNOW.TXT: a link to $g/LOGNOW.TXT, the host game's news$"
for item in node PLAYER.DAT INFO.1 MCHURCH_COM1 MCHURCH.DAT MRKPOOR.POT LOGNOW.TXT directory; do
  grep -q "^OK    $item: " "$work/$name.out" || fail "a good set-up: no OK line for $item"
done
grep -q "^OK    MCHURCH_COM1: 'listen:2323': listen 127.0.0.1:2323 telnet$" "$work/$name.out" ||
  fail "a good set-up: the listen: line is not described"
check "a good set-up, an fd: line" 0 "^OK    MCHURCH_COM1: 'fd:7,raw': fd 7 raw \(passed on by the BBS" \
  MCHURCH_COM1=fd:7,raw
node= check "a good set-up, no node" 0 "^OK    line: no MCHURCH_COM1" -u MCHURCH_COM1

# Running from the host game's own directory: the news file is its own.
name=in-host
new_case $name
rm -r "$c"
c=$g
: >"$g/MCHURCH.DAT"
: >"$g/MRKPOOR.POT"
check "from the host game's directory" 0 "^OK    LOGNOW.TXT: a file, not a link: the host game's own news$"

# The faults, each in a case of its own: name | what breaks it | exit | line.
while IFS='|' read -r name breaks want pattern settings; do
  new_case "$name"
  eval "$breaks"
  read -ra env_settings <<<"$settings"
  check "$name" "$want" "$pattern" "${env_settings[@]}"
done <<'TABLE'
ledger-missing|rm "$c/MCHURCH.DAT"|1|^FAIL  MCHURCH.DAT: MCHURCH.DAT is not there: the door never creates it
pot-missing|rm "$c/MRKPOOR.POT"|1|^FAIL  MRKPOOR.POT: MRKPOOR.POT is not there
pot-not-a-number|printf 'lots\r\n' >"$c/MRKPOOR.POT"|1|^FAIL  MRKPOOR.POT: does not begin with a number .*error 106
ledger-a-directory|rm "$c/MCHURCH.DAT"; mkdir "$c/MCHURCH.DAT"|1|^FAIL  MCHURCH.DAT: MCHURCH.DAT is a directory, not a regular file
player-wrong-size|printf 'xxxxx' >>"$g/PLAYER.DAT"|1|^FAIL  PLAYER.DAT: .*/game/PLAYER.DAT is 1185 bytes, not a whole number of 236-byte records
player-missing|rm "$g/PLAYER.DAT"|1|^FAIL  PLAYER.DAT: .*/game/PLAYER.DAT is not there
host-missing|rm -r "$g"; mkdir "$work/$name/x"; g=$work/$name/nowhere|1|^FAIL  PLAYER.DAT: the host game's directory .*/nowhere/ is not there
news-missing|rm "$c/LOGNOW.TXT"|1|^FAIL  LOGNOW.TXT: LOGNOW.TXT is not there: .*mend: ln -s .*/game/LOGNOW.TXT LOGNOW.TXT
news-link-broken|rm "$g/LOGNOW.TXT"|1|^FAIL  LOGNOW.TXT: LOGNOW.TXT \(a link to .*/game/LOGNOW.TXT\) is a symbolic link to a file that is not there
news-own-file|rm "$c/LOGNOW.TXT"; : >"$c/LOGNOW.TXT"|0|^WARN  LOGNOW.TXT: a file, not a link, but not to the host game's .*/game/LOGNOW.TXT.*mend: ln -sf
bad-com1|:|1|^FAIL  MCHURCH_COM1: MCHURCH_COM1='tcp:nowhere': 'nowhere' is not HOST:PORT|MCHURCH_COM1=tcp:nowhere
bad-option|:|1|^FAIL  MCHURCH_COM1: MCHURCH_COM1='listen:2323,fast': unknown option 'fast'|MCHURCH_COM1=listen:2323,fast
bad-listen-wait|:|1|^FAIL  MCHURCH_COM1: MCHURCH_LISTEN_TIMEOUT_MS='soon': not a number|MCHURCH_COM1=listen:2323 MCHURCH_LISTEN_TIMEOUT_MS=soon
no-device|sed -i "9s/.*/3\r/" "$g/INFO.1"|1|^FAIL  MCHURCH_COM3: '/dev/mchurch-none': the device /dev/mchurch-none is not there|MCHURCH_COM3=/dev/mchurch-none
other-port-bad|:|0|^WARN  MCHURCH_COM2: .*\(not the port this node's drop file names\)|MCHURCH_COM1=stdio MCHURCH_COM2=bogus
drop-file-cut|head -c 40 "$g/INFO.1" >"$g/x" && mv "$g/x" "$g/INFO.1"|1|^FAIL  INFO.1: .*/game/INFO.1 has [0-9]+ lines of 14
drop-file-port-9|sed -i "9s/.*/9\r/" "$g/INFO.1"|1|^FAIL  INFO.1: .* names port 9 on line 9: the door would end at once
drop-file-no-time|sed -i "5s/.*/0\r/" "$g/INFO.1"|1|^FAIL  INFO.1: .* gives the caller 0 minutes on line 5
drop-file-past-players|sed -i "1s/.*/5\r/" "$g/INFO.1"|1|^FAIL  INFO.1: .* names record 5 on line 1, but PLAYER.DAT holds 5 records \(0 to 4\)
drop-file-missing|rm "$g/INFO.1"|1|^FAIL  INFO.1: .*/game/INFO.1 is not there: the door would say "The INFO.\* file was \*\* NOT \*\* found!!!"
drop-file-a-fifo|rm "$g/INFO.1"; mkfifo "$g/INFO.1"|1|^FAIL  INFO.1: .*/game/INFO.1 is a FIFO, not a regular file
TABLE
name=node-text
new_case $name
node=one check "a node that is not a number" 1 "^FAIL  node: 'one' is not a node number 0 to 255"

# The door's user may not write the church's directory (nor make the lock
# there), though every file in it is open to that user; and the same with
# the directory given to that user.
if ((have_user)); then
  name=unwritable
  new_case $name
  chmod 0755 "$work/$name" "$c" "$g"
  chmod 0666 "$c/MCHURCH.DAT" "$c/MRKPOOR.POT" "$g"/*
  as_user=$user check "a church directory the door's user may not write" 1 \
    "^FAIL  directory: $c: the door's user $user \(uid [0-9]+\) cannot create a file there \(Permission denied\): entering the church would stop with error 5 \(MCHURCH.LCK\)"
  chown "$user" "$c"
  as_user=$user check "the directory given to the door's user" 0 \
    "^OK    directory: $c: the door's user $user \(uid [0-9]+\) may create, replace and lock files here"
  # A lock file an older door left that this user cannot open.
  : >"$c/MCHURCH.LCK"
  chmod 0600 "$c/MCHURCH.LCK"
  as_user=$user check "a lock file the door's user cannot open" 1 \
    "^FAIL  MCHURCH.LCK: MCHURCH.LCK cannot be read and written by the door's user $user"
else
  echo "SKIP: not root, no setpriv, or no user could be added: the unwritable directory is not tried"
fi

finish
