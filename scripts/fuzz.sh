#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: a second build tree, build/fuzz, with clang 14, libFuzzer, ASan and
# UBSan) and runs them for a bounded time over their committed seed corpora.
#
#   scripts/fuzz.sh [--seconds N] [TARGET...]
#
# TARGET is a name such as fuzz_connector_state; with none, every target runs. N (default 20, or
# ZELVO_FUZZ_SECONDS) is the time budget of the whole run, not of each target: the targets are dealt round the
# machine's cores (nproc, or ZELVO_FUZZ_JOBS) into at most one lane per core, each lane runs its targets one after
# another, one process each, and shares the N seconds out among them. With a core per target every target runs
# for N seconds, all at once; with two cores and eleven targets each runs for N/6 or N/5 seconds; either way the
# run ends after about N seconds. The seed corpus fuzz/corpus/<target>/ is only read: inputs found while fuzzing
# go to build/fuzz/corpus/<target>/, which is kept between runs and read again next time. A crash, leak,
# sanitizer report or broken property leaves its input in build/fuzz/findings/<target>/ and the log in
# test-output/fuzz-<target>.log.
#
# Prints one line "fuzz <target>: ok" or "fuzz <target>: FAILED" per target and ends with
# "fuzz: N passed, N failed"; exits non-zero when the build or any target failed.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here" || exit 1

seconds=${ZELVO_FUZZ_SECONDS:-20}
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    fuzz_*) targets+=("$1"); shift ;;
    *) echo "usage: scripts/fuzz.sh [--seconds N] [TARGET...]" >&2; exit 2 ;;
  esac
done

# Each target and its dictionary.
declare -A dictionaries=(
  [fuzz_bound_error_text]=fuzz/characters.dict
  [fuzz_invisible_chars]=fuzz/characters.dict
  [fuzz_sanitize_json]=fuzz/json_strings.dict
  [fuzz_connector_state]=fuzz/connector_state.dict
  [fuzz_event_stream]=fuzz/event_stream.dict
  [fuzz_mcp_message]=fuzz/json_strings.dict
  [fuzz_luminance_request]=fuzz/luminance_request.dict
  [fuzz_imap_response]=fuzz/imap_response.dict
  [fuzz_mail_html_text]=fuzz/mail_html.dict
  [fuzz_update_package]=fuzz/update_package.dict
)
# With none named, every target: each fuzz/fuzz_*.cpp is one.
if [ "${#targets[@]}" -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

case "$seconds" in
  '' | *[!0-9]* | 0) echo "scripts/fuzz.sh: --seconds takes a whole number of seconds above 0" >&2; exit 2 ;;
esac

jobs=${ZELVO_FUZZ_JOBS:-$(nproc)}
build_start=$EPOCHREALTIME
if ! cmake --preset fuzz >/dev/null || ! cmake --build --preset fuzz -j "$jobs"; then
  echo "fuzz: build failed"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
echo "fuzz: built in $(awk -v from="$build_start" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }') s"

mkdir -p test-output
# run_target TARGET SECONDS: one bounded run; its status is the run's.
run_target() {
  local target=$1 seconds=$2 program=build/fuzz/fuzz/$1 dictionary=${dictionaries[$1]:-}
  local found=build/fuzz/corpus/$1 findings=build/fuzz/findings/$1
  [ -x "$program" ] || { echo "no such target: $target" >"test-output/fuzz-$target.log"; return 1; }
  mkdir -p "$found" "$findings"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
    -artifact_prefix="$findings/")
  [ -n "$dictionary" ] && options+=(-dict="$dictionary")
  # The first directory takes what the run finds; the seed corpus is only read.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$program" "${options[@]}" "$found" "fuzz/corpus/$target" >"test-output/fuzz-$target.log" 2>&1
}

# The lanes: lane i takes targets i, i + lanes, i + 2 lanes, ... and runs them in turn, each for its share of the
# budget (at least one second); each target's exit status and seconds land in a file of its own.
lanes=$(( jobs < ${#targets[@]} ? jobs : ${#targets[@]} ))
[ "$lanes" -gt 0 ] || lanes=1
status_dir=$(mktemp -d)
trap 'rm -rf "$status_dir"' EXIT
run_lane() {
  local lane=$1 mine=() share target i
  for ((i = lane; i < ${#targets[@]}; i += lanes)); do
    mine+=("${targets[$i]}")
  done
  share=$(( seconds / ${#mine[@]} ))
  [ "$share" -gt 0 ] || share=1
  for target in "${mine[@]}"; do
    run_target "$target" "$share"
    echo "$? $share" >"$status_dir/$target"
  done
}
for ((lane = 0; lane < lanes; lane++)); do
  run_lane "$lane" &
done
wait
passed=0
failed=0
for target in "${targets[@]}"; do
  read -r status share 2>/dev/null <"$status_dir/$target" || status=missing
  if [ "$status" = 0 ]; then
    runs=$(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "test-output/fuzz-$target.log" | grep -oE '[0-9]+$')
    echo "fuzz $target: ok (${runs:-?} inputs in $share s)"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED (log: test-output/fuzz-$target.log, input in build/fuzz/findings/$target/)"
    tail -n 30 "test-output/fuzz-$target.log"
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
