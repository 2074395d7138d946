#!/usr/bin/env bash
# The Debian package as a sysop gets it: built by CPack from this build,
# unpacked into a scratch root, its files and modes as Debian installs
# them, nothing outside /usr, no lintian errors and no hardening missing,
# an installed README that leads only to what is installed, and the
# installed door playing a visit from its installed path. `cmake --install` with DESTDIR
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
check_mode /usr/bin/mchurch-watch 755
check_mode /usr/share/man/man1/mchurch-watch.1.gz 644
if [ -e "$build/watch-web/index.html" ]; then
  check_mode /usr/share/mchurch/watch-web/index.html 644
fi
if [ -e "$build/watch-web/node_modules/@xterm/xterm/lib/xterm.js" ]; then
  check_mode /usr/share/mchurch/watch-web/node_modules/@xterm/xterm/lib/xterm.js 644
fi
check_mode /usr/share/doc/mchurch/docs/watch-web.png 644
check_mode /usr/share/lintian/overrides/mchurch 644

# The installed README leads only to what the package carries: its links
# resolve beside it and it names none of the source tree's folders.
doc=$root/usr/share/doc/mchurch
while IFS= read -r link; do
  case $link in http://* | https://* | mailto:* | "#"*) continue ;; esac
  [ -e "$doc/$link" ] || fail "the installed README links to $link, which the package does not carry"
done < <(grep -oE '\]\([^)#]+\)' "$doc/README.md" | sed -E 's/^\]\((.*)\)$/\1/')
named=$(grep -noE '(^|[^A-Za-z0-9_./-])(scripts|bench|tests|tools|fuzz|src|build|demo)/' "$doc/README.md" || true)
[ -z "$named" ] || fail "the installed README names folders of the source: $named"

if command -v man >/dev/null; then
  for page in mchurch mchurch-watch; do
    warnings=$(man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
  done
fi
expect_eq "mchurch-watch --version" "mchurch-watch $version" "$("$root/usr/bin/mchurch-watch" --version)"

if command -v lintian >/dev/null; then
  lintian --fail-on error --pedantic -I "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian reports errors"; }
  # The game's own spellings are overridden, nothing else of the kind.
  spelling=$(grep -E 'spelling-error' "$work/lintian.log" || true)
  [ -z "$spelling" ] || fail "lintian finds spellings the overrides do not name: $spelling"
  # The builds a sysop installs carry the distribution's hardening.
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
  if grep -q '^MCHURCH_HARDENING:BOOL=ON$' "$build/CMakeCache.txt" && [ "$type" != Debug ] &&
    command -v dpkg-buildflags >/dev/null; then
    hardening=$(grep -E 'hardening-' "$work/lintian.log" || true)
    [ -z "$hardening" ] || fail "lintian: the binaries are not hardened: $hardening"
  else
    echo "note: a build without hardening (type ${type:-none}); lintian's hardening tags not checked"
  fi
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

# --- the installed watch finds its page beside its bin/ --------------------
if [ -e "$build/watch-web/node_modules/@xterm/xterm/lib/xterm.js" ]; then
  mkdir -m 700 "$work/watch"
  "$root/usr/bin/mchurch-watch" --web --port 0 "$work/watch" >"$work/web.out" 2>&1 &
  web_pid=$!
  url=
  for _ in $(seq 100); do
    url=$(grep -o 'http://[^ ]*token=[0-9a-f]*' "$work/web.out" || true)
    [ -n "$url" ] && break
    sleep 0.05
  done
  if [ -z "$url" ]; then
    fail "the installed watch printed no address: $(cat "$work/web.out")"
  else
    base=${url%%\?*}
    token=${url##*token=}
    /usr/bin/python3 - "$base" "$token" <<'PY' || fail "the installed watch does not serve its page"
import sys, urllib.request
base, token = sys.argv[1].rstrip("/"), sys.argv[2]
for path in ("/", "/xterm.js"):
    with urllib.request.urlopen(f"{base}{path}?token={token}", timeout=5) as r:
        assert r.status == 200 and len(r.read()) > 100, path
PY
  fi
  kill "$web_pid" 2>/dev/null || true
  wait "$web_pid" 2>/dev/null || true
elif [ -e "$build/watch-web/index.html" ]; then
  # A build that could not run npm ci: the package is made without the
  # page's terminal, and the installed watch says so when asked for the page.
  mkdir -m 700 "$work/watch"
  if out=$(timeout 10 "$root/usr/bin/mchurch-watch" --web --port 0 "$work/watch" 2>&1); then
    fail "the installed watch served a page without its terminal: $out"
  fi
  grep -qF "the web watch has no terminal" <<<"$out" ||
    fail "the installed watch does not say the page has no terminal: $out"
fi

# --- cmake --install with DESTDIR and a prefix --------------------------------
DESTDIR=$work/staged cmake --install "$build" --prefix /opt/mchurch >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
for f in bin/mchurch bin/mchurch-watch share/man/man1/mchurch.1.gz share/doc/mchurch/README.md; do
  [ -e "$work/staged/opt/mchurch/$f" ] || fail "cmake --install: no $f under the prefix"
done
finish
