#!/usr/bin/env bash
# Builds the door and its benchmarks (RelWithDebInfo), runs them on this
# machine and prints the README's table of figures in Markdown. Every target
# a row shows is checked with the row: a figure that misses is named after
# the row's target and again on standard error at the end, and the script
# then exits 1. (A benchmark run by hand, never part of the tests.)
#
#   bench/figures.sh [BUILD_DIR]      (BUILD_DIR: build by default)
#
# MCHURCH_BENCH_CPUS=LIST (a taskset list, such as 2,3) takes the figures
# of the door's output beside a floor's (DoorWrite to the caller, the
# screens typed ahead) on those processors only, door and floor alike: on
# a busy machine they then move less with where the scheduler puts the two
# ends. The other figures of the same benchmarks are taken unpinned as
# always (pinned, the key's answer waits on the caller's processor).
#
# It takes about a quarter of an hour: most of it is the idle and paced-line
# measurements, which have to let time pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mchurch loopback_caller door_kit_bench remote_bench \
  startup_bench load_run watch_bench line_waits_bench caller_bench line_floor idle_bench >/dev/null

# pinned PATTERN COMMAND...: the command's figures; with MCHURCH_BENCH_CPUS
# set, those whose lines match PATTERN from a run on those processors and
# the others from the unpinned run.
pinned() {
  local pattern=$1
  shift
  if [ -z "${MCHURCH_BENCH_CPUS:-}" ]; then
    "$@"
    return
  fi
  "$@" | grep -Ev "$pattern"
  taskset -c "$MCHURCH_BENCH_CPUS" "$@" | grep -E "$pattern"
}

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
startup_runs=10
load_nodes=32
"$build/bench/door_kit_bench" 5 --raw >>"$raw"
pinned '^caller_' "$build/bench/remote_bench" 2000 20 5 --raw >>"$raw"
"$build/bench/startup_bench" "$startup_runs" --raw >>"$raw"
"$build/bench/load_run" --nodes "$load_nodes" --idle-seconds 10 --raw >>"$raw"
"$build/bench/watch_bench" 10 --raw >>"$raw"
"$build/bench/line_waits_bench" 4 --raw >>"$raw"
screen_rounds=2000
first_byte_starts=20
pinned '^typed_' "$build/bench/caller_bench" "$screen_rounds" "$first_byte_starts" --raw >>"$raw"
idle_seconds=20
idle_doors=255
"$build/bench/idle_bench" "$idle_seconds" --doors "$idle_doors" --raw >>"$raw"

# value NAME [COLUMN]: a figure the benchmarks printed.
value() {
  awk -v n="$1" -v c="${2:-}" '
    $1 == n && (c == "" ? NF == 2 : $2 == c) { print $NF; found = 1; exit }
    END { if (!found) exit 1 }' "$raw" || { echo "figures.sh: no figure $1 $2" >&2; exit 1; }
}
fmt() { printf "%.${2}f" "$1"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

missed=()
row_missed=()
# check NAME VALUE OP LIMIT: checks a figure of the row about to be printed
# against its target; a miss is named in the row and at the end.
check() {
  if ! awk -v v="$2" -v l="$4" -v op="$3" \
    'BEGIN { exit !(op == "<" ? v < l : op == "<=" ? v <= l : v >= l) }'; then
    missed+=("$1: $2 (target $3 $4)")
    row_missed+=("$1 $2")
  fi
}
# row FIGURE LOCAL UART FOSSIL FLOOR TARGET: one line of the table; what
# the checks since the last row found missed is named after the target.
row() {
  local target=$6
  if [ ${#row_missed[@]} -gt 0 ]; then
    target="$target **missed: $(printf '%s; ' "${row_missed[@]}")"
    target="${target%; }**"
  fi
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5" "$target"
  row_missed=()
}

# The door's figure as a share or a multiple of the floor's from the same
# run (ratio A B: A / B), and the milliseconds beyond the floor's (beyond
# A B: A - B).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
beyond() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a + b }'; }
# ratio A B: A as a percentage of B.
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * a / b : 0) }'; }
# times A B: A as a multiple of B (two decimals: the targets are 1.2x and 1.5x).
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
# signed A DIGITS: A with its sign, + or -.
signed() { awk -v a="$1" -v d="$2" 'BEGIN { printf "%+." d "f", a }'; }

echo "| figure | local | UART driver | FOSSIL driver | floor: a loop that only reads and writes the line | target |"
echo "|---|---|---|---|---|---|"
for col in local uart fossil; do
  check "idle CPU ($col)" "$(value idle_percent $col)" "<" 0.5
done
row "idle CPU of a door waiting at a key prompt" \
  "$(fmt "$(value idle_percent local)" 3)% of a core" \
  "$(fmt "$(value idle_percent uart)" 3)%" "$(fmt "$(value idle_percent fossil)" 3)%" "" \
  "< 0.5% of a core"
for col in uart fossil; do
  check "idle CPU, $load_nodes doors at once ($col)" "$(value load_idle_${col}_percent)" "<" 0.5
done
row "idle CPU per node, $load_nodes doors waiting at the entrance at once (all together: $(fmt "$(value load_idle_total_percent)" 2)% of a core)" \
  "" "$(fmt "$(value load_idle_uart_percent)" 3)%" "$(fmt "$(value load_idle_fossil_percent)" 3)%" "" \
  "< 0.5% of a core"

# Idle means asleep: wake-ups a second (and CPU) of a door whose caller is
# connected and silent, by what could need it.
wake() { echo "$(fmt "$(value "idle_wakeups_per_s_$1" "$2")" 2) /s, $(fmt "$(value "idle_cpu_percent_$1" "$2")" 4)%"; }
for col in uart fossil; do
  for at in menu prompt; do
    check "wake-ups, headless at the $at ($col)" "$(value idle_wakeups_per_s_$at $col)" "<=" 0.1
    check "idle CPU, headless at the $at ($col)" "$(value idle_cpu_percent_$at $col)" "<" 0.5
  done
done
row "wake-ups and CPU of a headless door (\`fd:N\`), its caller silent, ${idle_seconds} s: at the entrance's menu / at a line prompt" \
  "" "$(wake menu uart) / $(wake prompt uart)" "$(wake menu fossil) / $(wake prompt fossil)" "" \
  "<= 0.1 wake-ups a second"
for col in uart fossil; do
  check "wake-ups with a local screen ($col)" "$(value idle_wakeups_per_s_screen $col)" "<=" 1.1
  check "reads that find nothing with a local screen ($col, /s)" "$(value idle_reads_per_s_screen $col)" "<=" 0
done
screen() { echo "$(wake screen "$1"), $(fmt "$(value idle_reads_per_s_screen "$1")" 2) reads/s"; }
row "that door with a local screen (a pseudo-terminal): wake-ups, CPU, read calls that find nothing" \
  "" "$(screen uart)" "$(screen fossil)" "" "<= 1.1 wake-ups a second (the clock); no read that finds nothing"
for col in uart fossil; do
  check "wake-ups with one watcher, beyond its frames ($col)" \
    "$(beyond "$(value idle_wakeups_per_s_watcher $col)" "$(value idle_frames_per_s_watcher $col)")" "<=" 0.1
done
watched() { echo "$(wake watcher "$1"), $(fmt "$(value idle_frames_per_s_watcher "$1")" 2) frames/s"; }
row "that door headless with one watcher: wake-ups, CPU, frames the watcher received" \
  "" "$(watched uart)" "$(watched fossil)" "" "the frames that changed, and at most 0.1 wake-ups a second more"
check "CPU of $idle_doors idle headless doors together (% of a core)" "$(value idle_many_cpu_percent)" "<" 0.3
row "$(value idle_many_doors) headless doors at the entrance at once, half through each driver, their callers silent: CPU and wake-ups together" \
  "" "$(fmt "$(value idle_many_cpu_percent)" 3)% of one core, $(fmt "$(value idle_many_wakeups_per_s)" 2) wake-ups/s" "" "" \
  "< 0.3% of one core"

# Door against floor: the key's answer as a multiple of the floor's, the
# bytes per second as a share of the floor's.
lat() { echo "$(fmt "$(value "$1" "$2")" 3) ms ($(times "$(value "$1" "$2")" "$(value "$1" floor)"))"; }
for col in local uart fossil; do
  check "key to answer, median ($col)" "$(value latency_median_ms $col)" "<" 1
done
for col in uart fossil; do
  check "key to answer, median, times the floor's ($col)" \
    "$(ratio "$(value latency_median_ms $col)" "$(value latency_median_ms floor)")" "<=" 1.2
done
row "key to answer, median (times the floor's)" "$(fmt "$(value latency_median_ms local)" 3) ms" \
  "$(lat latency_median_ms uart)" "$(lat latency_median_ms fossil)" \
  "$(fmt "$(value latency_median_ms floor)" 3) ms" "< 1 ms; 1.2x the floor's"
for col in uart fossil; do
  check "key to answer, 99th percentile, times the floor's ($col)" \
    "$(ratio "$(value latency_p99_ms $col)" "$(value latency_p99_ms floor)")" "<=" 1.5
done
row "key to answer, 99th percentile (times the floor's)" "$(fmt "$(value latency_p99_ms local)" 3) ms" \
  "$(lat latency_p99_ms uart)" "$(lat latency_p99_ms fossil)" \
  "$(fmt "$(value latency_p99_ms floor)" 3) ms" "1.5x the floor's"
paced() {
  echo "$(fmt "$(value latency_paced_median_ms "$1")" 3) ms ($(times "$(value latency_paced_median_ms "$1")" "$(value latency_paced_median_ms floor)")) / $(fmt "$(value latency_paced_p99_ms "$1")" 3) ms ($(times "$(value latency_paced_p99_ms "$1")" "$(value latency_paced_p99_ms floor)"))"
}
row "key to answer, keys 1 ms apart: median / 99th percentile (times the floor's)" "" \
  "$(paced uart)" "$(paced fossil)" \
  "$(fmt "$(value latency_paced_median_ms floor)" 3) ms / $(fmt "$(value latency_paced_p99_ms floor)" 3) ms" ""
# thr COLUMN: the door's bytes a second, its sends' mean size, and its share
# of the floor that sent the same bytes in the same sizes.
thr() {
  echo "$(fmt "$(value caller_mb_per_s "$1")" 2) MB/s in $(value caller_send_bytes "$1")-byte sends ($(pct "$(value caller_mb_per_s "$1")" "$(value caller_mb_per_s floor_"$1"_sizes)"))"
}
for col in uart fossil; do
  check "DoorWrite to the caller ($col)" "$(value caller_mb_per_s $col)" ">=" 2
  check "DoorWrite to the caller, share of a floor sending the door's sizes ($col)" \
    "$(ratio "$(value caller_mb_per_s $col)" "$(value caller_mb_per_s floor_${col}_sizes)")" ">=" 0.5
done
row "DoorWrite to the caller, 202-byte lines (share of the floor sending the same bytes in the door's sizes)" \
  "" "$(thr uart)" "$(thr fossil)" \
  "in the UART driver's sizes $(fmt "$(value caller_mb_per_s floor_uart_sizes)" 2) MB/s, the FOSSIL driver's $(fmt "$(value caller_mb_per_s floor_fossil_sizes)" 2) MB/s; 202-byte writes $(fmt "$(value caller_mb_per_s floor)" 2) MB/s; one block $(fmt "$(value caller_mb_per_s floor_one_block)" 2) MB/s" \
  ">= 2 MB/s; 50% of the floor in the door's sizes"
scr() { echo "$(fmt "$(value screen_mb_per_s "$1")" 2) MB/s ($(pct "$(value screen_mb_per_s "$1")" "$(value screen_mb_per_s floor)"))"; }
for col in uart fossil; do
  check "a church screen per key, share of the floor's ($col)" \
    "$(ratio "$(value screen_mb_per_s $col)" "$(value screen_mb_per_s floor)")" ">=" 0.4
done
row "a church screen ($(value screen_bytes) bytes) redrawn per key, whole process on a socket pair (share of the floor's)" \
  "" "$(scr uart)" "$(scr fossil)" "$(fmt "$(value screen_mb_per_s floor)" 2) MB/s" "40% of the floor's"
typ() {
  echo "$(fmt "$(value typed_screen_mb_per_s "$1")" 2) MB/s ($(pct "$(value typed_screen_mb_per_s "$1")" "$(value typed_screen_mb_per_s floor)"); $(fmt "$(value typed_answered_percent "$1")" 1)% of the keys answered)"
}
for col in uart fossil; do
  check "a church screen, keys typed ahead, share of the floor's ($col)" \
    "$(ratio "$(value typed_screen_mb_per_s $col)" "$(value typed_screen_mb_per_s floor)")" ">=" 0.25
done
row "the same screen, $(value typed_keys) keys typed ahead at a time, the screens read as they come (share of the floor's)" \
  "" "$(typ uart)" "$(typ fossil)" "$(fmt "$(value typed_screen_mb_per_s floor)" 2) MB/s" "25% of the floor's"
# first COLUMN: the start-up to the first byte at the caller and what it
# takes beyond the floor's (with its sign: a door ahead of the floor is -).
first() {
  echo "$(fmt "$(value first_byte_ms "$1")" 2) ms ($(signed "$(beyond "$(value first_byte_ms "$1")" "$(value first_byte_ms floor)")" 2) ms)"
}
for col in uart fossil; do
  check "start to first byte, ms beyond the floor's ($col)" \
    "$(beyond "$(value first_byte_ms $col)" "$(value first_byte_ms floor)")" "<=" 1
done
row "start to first byte at the caller, started as a host starts a door (median of $first_byte_starts; beyond the floor's)" \
  "" "$(first uart)" "$(first fossil)" "$(fmt "$(value first_byte_ms floor)" 2) ms" "within 1 ms of the floor's"
check "DoorWrite to the local screen (M chars/s)" "$(value local_mchars_per_s local)" ">=" 5
row "DoorWrite to the local screen" "$(fmt "$(value local_mchars_per_s local)" 1) M chars/s" \
  "" "" "" ">= 5 M chars/s"
for c in off unwatched watched; do
  check "idle CPU, watch $c" "$(value watch_idle_percent $c)" "<" 0.5
done
row "idle CPU of a headless door at the entrance: watch off / on, nobody watching / one watcher" \
  "$(fmt "$(value watch_idle_percent off)" 3)% / $(fmt "$(value watch_idle_percent unwatched)" 3)% / $(fmt "$(value watch_idle_percent watched)" 3)%" \
  "" "" "" "< 0.5% of a core"
check "wake-ups, watch on, nobody watching, beyond the watch off" \
  "$(beyond "$(value watch_wakeups_per_s unwatched)" "$(value watch_wakeups_per_s off)")" "<=" 0.1
check "wake-ups, one watcher, beyond the watch off and its frames" \
  "$(beyond "$(value watch_wakeups_per_s watched)" "$(sum "$(value watch_wakeups_per_s off)" "$(value watch_frames_per_s watched)")")" "<=" 0.1
row "wake-ups of that door: watch off / on, nobody watching / one watcher (the frames it received)" \
  "$(fmt "$(value watch_wakeups_per_s off)" 2) / $(fmt "$(value watch_wakeups_per_s unwatched)" 2) / $(fmt "$(value watch_wakeups_per_s watched)" 2) per s ($(fmt "$(value watch_frames_per_s watched)" 2) frames/s)" \
  "" "" "" "as with the watch off; a watcher adds at most its frames"
for col in local uart fossil; do
  check "start-up ($col)" "$(value startup_median_ms $col)" "<" 20
done
row "start-up to the entrance screen, beyond the banner's 500 ms (median of $startup_runs)" \
  "$(fmt "$(value startup_median_ms local)" 1) ms" "$(fmt "$(value startup_median_ms uart)" 1) ms" \
  "$(fmt "$(value startup_median_ms fossil)" 1) ms" "" "< 20 ms"
for col in local uart fossil; do
  check "peak memory ($col, kB)" "$(value peak_rss_kb $col)" "<" 8192
done
for col in local uart fossil; do
  check "peak memory, at most 2.0 MB ($col, kB)" "$(value peak_rss_kb $col)" "<=" 2048
done
row "peak memory of a door doing a visit (largest resident set)" \
  "$(mb "$(value peak_rss_kb local)") MB" "$(mb "$(value peak_rss_kb uart)") MB" \
  "$(mb "$(value peak_rss_kb fossil)") MB" "" "< 8 MB; 2.0 MB"
for col in uart fossil; do
  check "CPU of a stalled door ($col)" "$(value stall_cpu_percent $col)" "<" 0.1
done
row "CPU of a door whose caller stopped reading (the line full, the door waiting for room)" "" \
  "$(fmt "$(value stall_cpu_percent uart)" 3)%" "$(fmt "$(value stall_cpu_percent fossil)" 3)%" \
  "" "< 0.1% of a core"
row "F10 to the door's end, the caller not reading" "" \
  "$(fmt "$(value stall_f10_ms uart)" 0) ms" "$(fmt "$(value stall_f10_ms fossil)" 0) ms" "" ""
for baud in 300 9600 115200; do
  for col in uart fossil; do
    check ",pace at $baud, slowest 2 s ($col, %)" "$(value pace_low_percent_$baud $col)" ">=" 90
    check ",pace at $baud, fastest 2 s ($col, %)" "$(value pace_high_percent_$baud $col)" "<" 110
  done
  row "\`,pace\` at $baud baud: slowest and fastest 2 s of steady output, of the speed" "" \
    "$(value pace_low_percent_$baud uart)-$(value pace_high_percent_$baud uart)%" \
    "$(value pace_low_percent_$baud fossil)-$(value pace_high_percent_$baud fossil)%" "" "within 10%"
done

if [ ${#missed[@]} -gt 0 ]; then
  printf 'missed: %s\n' "${missed[@]}" >&2
  exit 1
fi
