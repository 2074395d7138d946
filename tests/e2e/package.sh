#!/usr/bin/env bash
# The Debian package as a sysop gets it: built by CPack from this build,
# unpacked into a scratch root, its files and modes as Debian installs
# them, nothing outside /usr, no lintian errors, and the installed door
# playing a visit from its installed path. `cmake --install` with DESTDIR
# and a prefix puts the same files under that prefix.
# timeout: 60
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux
for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

# --- the package ------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; finish; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$work/pkg/mchurch_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$work/pkg"; fail "no $(basename "$deb")"; finish; }

expect_eq "package name" mchurch "$(dpkg-deb -f "$deb" Package)"
expect_eq "architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "Depends does not name libc6: $(dpkg-deb -f "$deb" Depends)"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no long description"

outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./$' | grep -v '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

root=$work/root
dpkg-deb -x "$deb" "$root"
check_mode() {  # path mode
  if [ ! -e "$root$1" ]; then
    fail "$1 missing"
  else
    expect_eq "mode of $1" "$2" "$(stat -c %a "$root$1")"
  fi
}
check_mode /usr/bin/mchurch 755
check_mode /usr/share/man/man1/mchurch.1.gz 644
check_mode /usr/share/doc/mchurch/README.md 644
check_mode /usr/share/doc/mchurch/copyright 644
check_mode /usr/share/doc/mchurch/changelog.gz 644
if [ -e "$build/mchurch-watch" ]; then
  check_mode /usr/bin/mchurch-watch 755
  check_mode /usr/share/man/man1/mchurch-watch.1.gz 644
fi
if command -v man >/dev/null; then
  warnings=$(man --warnings -l "$root/usr/share/man/man1/mchurch.1.gz" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man --warnings: $warnings"
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian reports errors"; }
else
  echo "note: lintian is not installed; scripts/test installs it"
fi

# --- the installed door plays a visit ---------------------------------------
d=$work/visit
"$build/make_demo" "$d" >/dev/null
tmux -u new-session -d -s "$session" -x 80 -y 25 \
  "cd '$d' && MCHURCH_SEED=7 '$root/usr/bin/mchurch' 1 '$d'; echo \$? > '$d/exit.code'; sleep 600"
wait_for "What will it be Sir Galen ?" || fail "the installed door shows no entrance"
keys E
wait_for "You step inside the church and look around." || fail "hall not reached"
keys T
wait_for "Back to town you go!!" || fail "leaving screen"
keys Space
code=$(wait_exit "$d" 10) || fail "the installed door did not end"
expect_eq "exit code" 0 "$code"
tail -c 11 "$d/MCHURCH.DAT" | grep -qF "Sir Galen" || fail "the visit is not in the ledger"
minutes=$(sed -n 5p "$d/INFO.1" | tr -d '\r')
[ "$minutes" = 59 ] || [ "$minutes" = 60 ] || fail "minutes written back: $minutes"

# --- cmake --install with DESTDIR and a prefix --------------------------------
DESTDIR=$work/staged cmake --install "$build" --prefix /opt/mchurch >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
for f in bin/mchurch share/man/man1/mchurch.1.gz share/doc/mchurch/README.md; do
  [ -e "$work/staged/opt/mchurch/$f" ] || fail "cmake --install: no $f under the prefix"
done
finish
