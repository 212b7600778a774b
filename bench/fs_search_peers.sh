#!/usr/bin/env bash
# The peers of local_tools_bench on their own, timed by hyperfine on the same tree and with the same arguments (a
# cross-check of the "peer_ms" figures the benchmark measures between its own runs): rg skips files above 5 MiB as
# fs_search does, grep is told to leave out each such file of the tree, and both run in the C.UTF-8 locale. Run
# local_tools_bench once first: it makes the tree. Usage: bench/fs_search_peers.sh [tree folder]
set -euo pipefail
tree=${1:-${ZELVO_BENCH_TREE:-/tmp/zelvo-bench-tree-v1}}
[ -f "$tree/.complete" ] || { echo "no benchmark tree in $tree: run local_tools_bench first" >&2; exit 1; }
export LC_ALL=C.UTF-8
exclusions=$(find "$tree" -type f -size +5242880c -printf "--exclude='%f' ")
hyperfine --warmup 2 --runs 10 --ignore-failure \
  "rg --files -j1 --no-ignore --hidden -g 'needle-*.cfg' '$tree'" \
  "find '$tree' -name 'needle-*.cfg'" \
  "fdfind -j1 --no-ignore --hidden --glob 'needle-*.cfg' '$tree'" \
  "rg -j1 -F -i --no-ignore --hidden --max-filesize 5M qzxv-never-present '$tree'" \
  "grep -rIiF $exclusions qzxv-never-present '$tree'"
