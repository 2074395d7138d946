#!/usr/bin/env bash
# The kill-and-check fault run at a larger size than the test suite's: doors
# killed (SIGKILL) at random points of their visits, many nodes at once, the
# gold counted after every run (see tools/kill_run.cpp). Prints the figures
# README's reliability section quotes; exits 1 when any run made or lost
# gold or left something half done.
#
#   bench/kill_runs.sh [BUILD_DIR] [RUNS] [NODES]   (build, 60 runs, 24 nodes)
#
# At the defaults it takes about six minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-60}
nodes=${3:-24}

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mchurch kill_run >/dev/null
"$build/kill_run" --runs "$runs" --nodes "$nodes" --kill-percent 70 --seed "${MCHURCH_KILL_SEED:-2026}"
