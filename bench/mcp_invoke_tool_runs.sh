#!/usr/bin/env bash
# Runs bench/mcp_invoke_tool_bench several times for each CPU set (pinned with taskset) and prints, per run, the
# ratio of the road's median time per call to the bare client call's, with each side's median processor time per
# call of its server and of the benchmark process; then, per CPU set, the median and range of the ratios and how
# many runs were above the goal (1.1).
#
#   bench/mcp_invoke_tool_runs.sh [BUILD_DIR] [RUNS] [CPU_SET...]
#
# BUILD_DIR defaults to build/release, RUNS to 8, the CPU sets to "0,1" and "0-3". Extra arguments for the benchmark
# program go in MCP_INVOKE_BENCH_ARGS (e.g. "--benchmark_repetitions=5").
set -euo pipefail

build_dir=${1:-build/release}
runs=${2:-8}
shift $(($# < 2 ? $# : 2))
cpu_sets=("$@")
if [ ${#cpu_sets[@]} -eq 0 ]; then
    cpu_sets=("0,1" "0-3")
fi
program="$build_dir/bench/mcp_invoke_tool_bench"
if [ ! -x "$program" ]; then
    echo "no benchmark program at $program (build the release preset first)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/zelvo-mcp-invoke-runs-XXXXXX)
trap 'rm -rf "$work"' EXIT

for cpus in "${cpu_sets[@]}"; do
    for ((run = 1; run <= runs; run++)); do
        out="$work/cpus-${cpus//[^0-9]/_}-run-$run.json"
        # shellcheck disable=SC2086 # the extra arguments are split on purpose
        taskset -c "$cpus" "$program" --benchmark_out="$out" --benchmark_out_format=json \
            ${MCP_INVOKE_BENCH_ARGS:-} >"$work/console.txt" 2>&1 || {
            cat "$work/console.txt" >&2
            exit 1
        }
        echo "$cpus $run $(cut -d' ' -f1 /proc/loadavg) $out" >>"$work/index.txt"
    done
done

python3 - "$work/index.txt" <<'PY'
import json
import statistics
import sys

GOAL = 1.1
ROAD = "BM_InvokeToolMcpEcho"
BARE = "BM_BareClientEchoCall"


def medians(path):
    with open(path) as f:
        data = json.load(f)
    found = {}
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        # "BM_InvokeToolMcpEcho/iterations:10000/real_time": the benchmark's name is the first part.
        found[entry["run_name"].split("/")[0]] = entry
    return data["context"].get("task_threads", "?"), found


by_set = {}
for line in open(sys.argv[1]):
    cpus, run, load, path = line.split()
    threads, found = medians(path)
    road, bare = found[ROAD], found[BARE]
    ratio = road["real_time"] / bare["real_time"]
    by_set.setdefault(cpus, []).append(ratio)
    print(
        f"cpus {cpus} run {run} (load {load}, task threads {threads}): road {road['real_time']:.1f} us, "
        f"bare {bare['real_time']:.1f} us, ratio {ratio:.3f}; server CPU per call road "
        f"{road.get('server_cpu_us', float('nan')):.1f} us, bare {bare.get('server_cpu_us', float('nan')):.1f} us; "
        f"own CPU per call road {road.get('own_cpu_us', float('nan')):.1f} us, "
        f"bare {bare.get('own_cpu_us', float('nan')):.1f} us"
    )
for cpus, ratios in by_set.items():
    over = sum(1 for r in ratios if r > GOAL)
    print(
        f"cpus {cpus}: median ratio {statistics.median(ratios):.3f} of {len(ratios)} runs "
        f"(range {min(ratios):.3f} to {max(ratios):.3f}, {over} over {GOAL})"
    )
PY
