#!/usr/bin/env bash
# Doors killed (SIGKILL) at random points of their visits, twelve nodes at
# once, ten runs: after every run the gold in every record and the poor pot
# adds up exactly to what it was, plus the day's refill and the orc's
# prizes in the news; nothing is left half done once the next door has
# taken the lock. A larger run, with its figures: bench/kill_runs.sh.
set -euo pipefail
build=${MCHURCH_BUILD_DIR:?set MCHURCH_BUILD_DIR to the build directory}
"$build/kill_run" --runs 10 --nodes 12 --kill-percent 70 --seed "${MCHURCH_KILL_SEED:-13}"
