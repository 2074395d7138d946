#!/usr/bin/env bash
# Builds the door and its benchmarks (RelWithDebInfo), runs them on this
# machine and prints the README's table of figures in Markdown; a figure
# that misses its target is named on standard error and the script exits 1.
#
#   bench/figures.sh [BUILD_DIR]      (BUILD_DIR: build by default)
#
# It takes about three minutes: most of it is the idle and paced-line
# measurements, which have to let time pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mchurch loopback_caller door_kit_bench remote_bench \
  startup_bench load_run watch_bench line_waits_bench caller_bench line_floor >/dev/null

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
startup_runs=10
load_nodes=32
"$build/bench/door_kit_bench" 5 --raw >>"$raw"
"$build/bench/remote_bench" 2000 20 5 --raw >>"$raw"
"$build/bench/startup_bench" "$startup_runs" --raw >>"$raw"
"$build/bench/load_run" --nodes "$load_nodes" --idle-seconds 10 --raw >>"$raw"
"$build/bench/watch_bench" 10 --raw >>"$raw"
"$build/bench/line_waits_bench" 4 --raw >>"$raw"
screen_rounds=2000
first_byte_starts=20
"$build/bench/caller_bench" "$screen_rounds" "$first_byte_starts" --raw >>"$raw"

# value NAME [COLUMN]: a figure the benchmarks printed.
value() {
  awk -v n="$1" -v c="${2:-}" '
    $1 == n && (c == "" ? NF == 2 : $2 == c) { print $NF; found = 1; exit }
    END { if (!found) exit 1 }' "$raw" || { echo "figures.sh: no figure $1 $2" >&2; exit 1; }
}
fmt() { printf "%.${2}f" "$1"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

missed=()
# check NAME VALUE OP LIMIT: notes a figure that misses its target.
check() {
  if ! awk -v v="$2" -v l="$4" -v op="$3" \
    'BEGIN { exit !(op == "<" ? v < l : op == "<=" ? v <= l : v >= l) }'; then
    missed+=("$1: $2 (target $3 $4)")
  fi
}
for col in local uart fossil; do
  check "idle CPU ($col)" "$(value idle_percent $col)" "<" 0.5
  check "key to answer, median ($col)" "$(value latency_median_ms $col)" "<" 1
  check "start-up ($col)" "$(value startup_median_ms $col)" "<" 20
  check "peak memory ($col, kB)" "$(value peak_rss_kb $col)" "<" 8192
done
for c in off unwatched watched; do
  check "idle CPU, watch $c" "$(value watch_idle_percent $c)" "<" 0.5
done
check "DoorWrite to the local screen (M chars/s)" "$(value local_mchars_per_s local)" ">=" 5
for col in uart fossil; do
  check "idle CPU, $load_nodes doors at once ($col)" "$(value load_idle_${col}_percent)" "<" 0.5
  check "DoorWrite to the caller ($col)" "$(value caller_mb_per_s $col)" ">=" 2
  check "CPU of a stalled door ($col)" "$(value stall_cpu_percent $col)" "<" 0.1
  for baud in 300 9600 115200; do
    check ",pace at $baud, slowest 2 s ($col, %)" "$(value pace_low_percent_$baud $col)" ">=" 90
    check ",pace at $baud, fastest 2 s ($col, %)" "$(value pace_high_percent_$baud $col)" "<" 110
  done
done

# The targets against the floor: the door's figure as a share or a multiple
# of the floor's from the same run (ratio A B: A / B), and the start-up as
# the milliseconds beyond the floor's.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
beyond() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }
for col in uart fossil; do
  check "DoorWrite to the caller, share of a floor sending the door's sizes ($col)" \
    "$(ratio "$(value caller_mb_per_s $col)" "$(value caller_mb_per_s floor_${col}_sizes)")" ">=" 0.5
  check "a church screen per key, share of the floor's ($col)" \
    "$(ratio "$(value screen_mb_per_s $col)" "$(value screen_mb_per_s floor)")" ">=" 0.4
  check "a church screen, keys typed ahead, share of the floor's ($col)" \
    "$(ratio "$(value typed_screen_mb_per_s $col)" "$(value typed_screen_mb_per_s floor)")" ">=" 0.25
  check "key to answer, median, times the floor's ($col)" \
    "$(ratio "$(value latency_median_ms $col)" "$(value latency_median_ms floor)")" "<=" 1.2
  check "key to answer, 99th percentile, times the floor's ($col)" \
    "$(ratio "$(value latency_p99_ms $col)" "$(value latency_p99_ms floor)")" "<=" 1.5
  check "start to first byte, ms beyond the floor's ($col)" \
    "$(beyond "$(value first_byte_ms $col)" "$(value first_byte_ms floor)")" "<=" 1
  check "peak memory, at most 2.5 MB ($col, kB)" "$(value peak_rss_kb $col)" "<=" 2560
done

row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
# ratio A B: A as a percentage of B.
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * a / b : 0) }'; }
# times A B: A as a multiple of B (two decimals: the targets are 1.2x and 1.5x).
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
echo "| figure | local | UART driver | FOSSIL driver | floor: a loop that only reads and writes the line | target |"
echo "|---|---|---|---|---|---|"
row "idle CPU of a door waiting at a key prompt" \
  "$(fmt "$(value idle_percent local)" 3)% of a core" \
  "$(fmt "$(value idle_percent uart)" 3)%" "$(fmt "$(value idle_percent fossil)" 3)%" "" \
  "< 0.5% of a core"
row "idle CPU per node, $load_nodes doors waiting at the entrance at once (all together: $(fmt "$(value load_idle_total_percent)" 2)% of a core)" \
  "" "$(fmt "$(value load_idle_uart_percent)" 3)%" "$(fmt "$(value load_idle_fossil_percent)" 3)%" "" \
  "< 0.5% of a core"
# Door against floor: the key's answer as a multiple of the floor's, the
# bytes per second as a share of the floor's.
lat() { echo "$(fmt "$(value "$1" "$2")" 3) ms ($(times "$(value "$1" "$2")" "$(value "$1" floor)"))"; }
row "key to answer, median (times the floor's)" "$(fmt "$(value latency_median_ms local)" 3) ms" \
  "$(lat latency_median_ms uart)" "$(lat latency_median_ms fossil)" \
  "$(fmt "$(value latency_median_ms floor)" 3) ms" "< 1 ms; 1.2x the floor's"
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
row "DoorWrite to the caller, 202-byte lines (share of the floor sending the same bytes in the door's sizes)" \
  "" "$(thr uart)" "$(thr fossil)" \
  "in the UART driver's sizes $(fmt "$(value caller_mb_per_s floor_uart_sizes)" 2) MB/s, the FOSSIL driver's $(fmt "$(value caller_mb_per_s floor_fossil_sizes)" 2) MB/s; 202-byte writes $(fmt "$(value caller_mb_per_s floor)" 2) MB/s; one block $(fmt "$(value caller_mb_per_s floor_one_block)" 2) MB/s" \
  ">= 2 MB/s; 50% of the floor in the door's sizes"
scr() { echo "$(fmt "$(value screen_mb_per_s "$1")" 2) MB/s ($(pct "$(value screen_mb_per_s "$1")" "$(value screen_mb_per_s floor)"))"; }
row "a church screen ($(value screen_bytes) bytes) redrawn per key, whole process on a socket pair (share of the floor's)" \
  "" "$(scr uart)" "$(scr fossil)" "$(fmt "$(value screen_mb_per_s floor)" 2) MB/s" "40% of the floor's"
typ() {
  echo "$(fmt "$(value typed_screen_mb_per_s "$1")" 2) MB/s ($(pct "$(value typed_screen_mb_per_s "$1")" "$(value typed_screen_mb_per_s floor)"); $(fmt "$(value typed_answered_percent "$1")" 1)% of the keys answered)"
}
row "the same screen, $(value typed_keys) keys typed ahead at a time, the screens read as they come (share of the floor's)" \
  "" "$(typ uart)" "$(typ fossil)" "$(fmt "$(value typed_screen_mb_per_s floor)" 2) MB/s" "25% of the floor's"
# first ms: the start-up to the first byte at the caller and what it takes beyond the floor's.
first() {
  echo "$(fmt "$(value first_byte_ms "$1")" 2) ms (+$(fmt "$(beyond "$(value first_byte_ms "$1")" "$(value first_byte_ms floor)")" 2) ms)"
}
row "start to first byte at the caller, started as a host starts a door (median of $first_byte_starts; beyond the floor's)" \
  "" "$(first uart)" "$(first fossil)" "$(fmt "$(value first_byte_ms floor)" 2) ms" "within 1 ms of the floor's"
row "DoorWrite to the local screen" "$(fmt "$(value local_mchars_per_s local)" 1) M chars/s" \
  "" "" "" ">= 5 M chars/s"
row "idle CPU of a headless door at the entrance: watch off / on, nobody watching / one watcher" \
  "$(fmt "$(value watch_idle_percent off)" 3)% / $(fmt "$(value watch_idle_percent unwatched)" 3)% / $(fmt "$(value watch_idle_percent watched)" 3)%" \
  "" "" "" "< 0.5% of a core"
row "wake-ups of that door: watch off / on, nobody watching / one watcher" \
  "$(fmt "$(value watch_wakeups_per_s off)" 2) / $(fmt "$(value watch_wakeups_per_s unwatched)" 2) / $(fmt "$(value watch_wakeups_per_s watched)" 2) per s" \
  "" "" "" "as with the watch off"
row "start-up to the entrance screen, beyond the banner's 500 ms (median of $startup_runs)" \
  "$(fmt "$(value startup_median_ms local)" 1) ms" "$(fmt "$(value startup_median_ms uart)" 1) ms" \
  "$(fmt "$(value startup_median_ms fossil)" 1) ms" "" "< 20 ms"
row "peak memory of a door doing a visit (largest resident set)" \
  "$(mb "$(value peak_rss_kb local)") MB" "$(mb "$(value peak_rss_kb uart)") MB" \
  "$(mb "$(value peak_rss_kb fossil)") MB" "" "< 8 MB; 2.5 MB"
row "CPU of a door whose caller stopped reading (the line full, the door waiting for room)" "" \
  "$(fmt "$(value stall_cpu_percent uart)" 3)%" "$(fmt "$(value stall_cpu_percent fossil)" 3)%" \
  "" "< 0.1% of a core"
row "F10 to the door's end, the caller not reading" "" \
  "$(fmt "$(value stall_f10_ms uart)" 0) ms" "$(fmt "$(value stall_f10_ms fossil)" 0) ms" "" ""
for baud in 300 9600 115200; do
  row "\`,pace\` at $baud baud: slowest and fastest 2 s of steady output, of the speed" "" \
    "$(value pace_low_percent_$baud uart)-$(value pace_high_percent_$baud uart)%" \
    "$(value pace_low_percent_$baud fossil)-$(value pace_high_percent_$baud fossil)%" "" "within 10%"
done

if [ ${#missed[@]} -gt 0 ]; then
  printf 'missed: %s\n' "${missed[@]}" >&2
  exit 1
fi
