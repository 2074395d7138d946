#!/usr/bin/env bash
# scripts/test's verdict on a test that fails and is run again: one that
# passes only the second time fails the run, unless MCHURCH_ALLOW_FLAKY=1;
# one that fails twice fails it whatever is set; a suite that passes at
# once passes. The script is run as it is, in a scratch project whose
# tests are made to behave so (nothing there to fuzz), with a stand-in for
# apt-get so that it installs nothing.
# timeout: 120
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
root=$(cd "$here/../.." && pwd)

mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/apt-get"
chmod +x "$work/bin/apt-get"

# project NAME KIND: a project whose one test passes (good), fails at its
# first run in each build and passes after (flaky), or always fails (broken).
project() {
  local p=$work/$1
  mkdir -p "$p/scripts"
  cp "$root/scripts/test" "$p/scripts/test"
  cat >"$p/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(flaky_rule NONE)
enable_testing()
add_test(NAME steady COMMAND true)
add_test(NAME the_one COMMAND sh "\${CMAKE_SOURCE_DIR}/the_one.sh" "\${CMAKE_BINARY_DIR}/ran")
# What the package variant looks for: its test, and the build's word on
# the watch page that the registry was out of reach for.
add_test(NAME e2e_package COMMAND true)
add_custom_target(npm_note ALL COMMAND \${CMAKE_COMMAND} -E echo
  "the web watch has no terminal until npm ci can run")
CMAKE
  case $2 in
    good) echo 'exit 0' >"$p/the_one.sh" ;;
    flaky) echo '[ -e "$1" ] && exit 0; : >"$1"; exit 1' >"$p/the_one.sh" ;;
    broken) echo 'exit 1' >"$p/the_one.sh" ;;
  esac
}

# verdict NAME [ENV...]: runs the project's scripts/test; sets code and log.
verdict() {
  local p=$work/$1
  shift
  code=0
  (cd "$p" && env PATH="$work/bin:$PATH" "$@" bash scripts/test >"$p/test.log" 2>&1) || code=$?
  log=$p/test.log
}

project good good
verdict good MCHURCH_ALLOW_FLAKY=
expect_eq "a passing suite: exit code" 0 "$code"
grep -qx "== all tests passed" "$log" || fail "a passing suite: $(tail -n 5 "$log")"

for allow in "" 0 1; do
  project "flaky-$allow" flaky
  verdict "flaky-$allow" "MCHURCH_ALLOW_FLAKY=$allow"
  grep -q "^== FLAKY .*build: the_one" "$log" || fail "flaky, '$allow': not named: $(tail -n 8 "$log")"
  grep -q "^== FLAKY .*build-sanitize: the_one" "$log" ||
    fail "flaky, '$allow': not named in the second variant: $(tail -n 8 "$log")"
  grep -q "^== FAILED TESTS" "$log" && fail "flaky, '$allow': named as failed: $(tail -n 8 "$log")"
  if [ "$allow" = 1 ]; then
    expect_eq "flaky, allowed: exit code" 0 "$code"
    grep -qx "== all tests passed" "$log" || fail "flaky, allowed: $(tail -n 5 "$log")"
  else
    expect_eq "flaky, MCHURCH_ALLOW_FLAKY='$allow': exit code" 1 "$code"
    grep -qx "== FAILED" "$log" || fail "flaky, '$allow': $(tail -n 5 "$log")"
  fi
done

project broken broken
verdict broken MCHURCH_ALLOW_FLAKY=1
expect_eq "a test failing twice, flaky ones allowed: exit code" 1 "$code"
grep -q "^== FAILED TESTS: build: the_one" "$log" || fail "broken: not named: $(tail -n 8 "$log")"
grep -q "^== FLAKY" "$log" && fail "broken: named as flaky: $(tail -n 8 "$log")"

finish
