#!/usr/bin/env bash
# Start-up to first paint and resident memory: the shell on the GTK backend against a bare WebKitGTK program
# showing the same page from the same kind of custom scheme. Both run alternately under one Xvfb, each run a new
# process; prints each run, then the medians, the ratio of the times and the memory difference.
#
#   bench/startup_bench.sh [BUILD_DIR] [ROUNDS]      (defaults: build/ci, 21)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/ci}
rounds=${2:-21}
ours=$build/bench/startup/bench_zelvo_startup
bare=$build/bench/startup/bench_bare_webkit
for program in "$ours" "$bare"; do
  [ -x "$program" ] || { echo "missing $program: build the ci preset first" >&2; exit 1; }
done

if [ -z "${STARTUP_BENCH_INNER:-}" ]; then
  exec env STARTUP_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$rounds"
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT

run_one() {  # NAME PROGRAM
  local line
  line=$(ZELVO_BENCH_T0_NS=$(date +%s%N) timeout 60 "$2" 2>/dev/null | tail -n 1)
  [ -n "$line" ] || { echo "$1 produced no figures" >&2; exit 1; }
  echo "$1 $line" | tee -a "$results"
}

# One unmeasured run of each warms the file cache, as a user's second start would be.
ZELVO_BENCH_T0_NS=$(date +%s%N) timeout 60 "$ours" >/dev/null 2>&1 || true
ZELVO_BENCH_T0_NS=$(date +%s%N) timeout 60 "$bare" >/dev/null 2>&1 || true
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then run_one zelvo "$ours"; run_one bare "$bare"; else run_one bare "$bare"; run_one zelvo "$ours"; fi
done

python3 - "$results" <<'PY'
import json, statistics, sys
runs = {"zelvo": [], "bare": []}
for line in open(sys.argv[1]):
    name, figures = line.split(" ", 1)
    runs[name].append(json.loads(figures))
def median(name, key):
    return statistics.median(run[key] for run in runs[name])
ours_ms, bare_ms = median("zelvo", "first_paint_ms"), median("bare", "first_paint_ms")
print(f"rounds: {len(runs['zelvo'])}")
print(f"first paint, median: zelvo {ours_ms:.1f} ms, bare WebKitGTK {bare_ms:.1f} ms, ratio {ours_ms / bare_ms:.3f} (goal <= 1.15)")
for key, label in (("ui_rss_kb", "UI process"), ("total_rss_kb", "with web and network processes")):
    ours_kb, bare_kb = median("zelvo", key), median("bare", key)
    print(f"VmRSS {label}, median: zelvo {ours_kb / 1024:.1f} MB, bare {bare_kb / 1024:.1f} MB, "
          f"difference {(ours_kb - bare_kb) / 1024:+.1f} MB (goal <= +15 MB)")
PY
