#!/usr/bin/env bash
# Thirty-two nodes at once in one game directory, half through each driver:
# every visit (a gift, a theft, a candle) ends with exit 0, the poor pot
# and each record hold exactly what the callers were told, the ledger holds
# every name once; then the doors wait at the entrance together and their
# CPU is reported. The benchmarks are not built with the sanitizers, so
# that variant skips this run.
# timeout: 60
set -euo pipefail
build=${MCHURCH_BUILD_DIR:?set MCHURCH_BUILD_DIR to the build directory}
runner=$build/bench/load_run
if [ ! -x "$runner" ]; then
  echo "SKIP: $runner is not built in this variant"
  exit 0
fi
# A healthy run takes about a second; 4 s is far above it, yet a driver that
# makes every visit wait on the line (six times slower and more) overruns it.
"$runner" --nodes 32 --idle-seconds 3 --max-visit-seconds 4
