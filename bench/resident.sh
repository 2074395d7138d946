#!/usr/bin/env bash
# What the peak resident set of a door's visit is made of, by mode: runs
# startup_bench's visits (local, UART, FOSSIL; RUNS of each) with every door
# under resident_at_exit, and prints for each mode the largest peak, the
# mean peak and the mean of each kind of memory (kB).
#   bench/resident.sh [RUNS] [BUILD_DIR]      (defaults: 10, build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
build=$(cd "${2:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/mchurch" <<WRAP
#!/bin/sh
exec "$build/bench/resident_at_exit" "$build/mchurch" "\$@"
WRAP
chmod +x "$work/bin/mchurch"
RESIDENT_AT_EXIT=$work/lines "$build/bench/startup_bench" "$runs" --build "$work/bin" --raw >/dev/null
/usr/bin/python3 - "$work/lines" "$runs" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")[:-1]
runs = int(sys.argv[2])
if len(lines) != 3 * runs:
    sys.exit("resident.sh: %d doors reported, not %d" % (len(lines), 3 * runs))
kinds = ["door_text", "door_rodata", "door_bss", "heap", "stack", "libc_text", "libc_head",
         "libc_rodata", "libc_data", "ld_so", "other"]
print("mode   peak max  peak mean  " + "  ".join(kinds))
for m, mode in enumerate(["local", "uart", "fossil"]):
    rows = []
    for line in lines[m * runs:(m + 1) * runs]:
        peak, *parts = line.split()
        rows.append((int(peak), dict((k, int(v)) for k, v in (p.split("=") for p in parts))))
    mean = lambda xs: sum(xs) / len(xs)
    print("%-6s %8d  %9.0f  " % (mode, max(p for p, _ in rows), mean([p for p, _ in rows])) +
          "  ".join("%*.0f" % (len(k), mean([r.get(k, 0) for _, r in rows])) for k in kinds))
PY
