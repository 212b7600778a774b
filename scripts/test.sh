#!/usr/bin/env bash
# Builds everything and runs every test: the page tests in headless Chromium (beside the build), unit and bridge
# tests (ctest), the whole-program tests under Xvfb (ctest label "gui"), the fuzz targets (scripts/fuzz.sh, a second
# build tree) and the formatting check. Installs what it needs first.
# Prints the wall time of each phase as it ends ("phase build: 612.3 s") and all of them again, with the total,
# before the last line. Ends with one line "N passed, N failed"; exits non-zero when anything failed.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here" || exit 1

# Phase times: phase_begin NAME starts the clock of a phase, phase_end prints and records its wall time;
# phase_summary prints the table of every phase ended so far and the run's total.
run_start=$EPOCHREALTIME
phase_name=""
phase_start=""
phase_lines=()
seconds_since() {
  awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }'
}
phase_begin() {
  phase_name=$1
  phase_start=$EPOCHREALTIME
}
phase_end() {
  local took
  took=$(seconds_since "$phase_start")
  echo "phase $phase_name: $took s"
  phase_lines+=("$(printf '  %-8s %8s s' "$phase_name" "$took")")
}
phase_summary() {
  echo "phase times:"
  printf '%s\n' "${phase_lines[@]}"
  printf '  %-8s %8s s\n' total "$(seconds_since "$run_start")"
}

phase_begin install
bash scripts/install-deps.sh || { phase_end; phase_summary; echo "0 passed, 1 failed"; exit 1; }
phase_end

passed=0
failed=0
mkdir -p test-output

# count_ctest LOG: adds ctest's "N% tests passed, F tests failed out of T" to the totals.
count_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    grep -q 'No tests were found' "$1" && return 0
    failed=$((failed + 1)); return 0
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# The page tests need only Node, Chromium and the committed dist/ (which the build reads, never writes), so they
# run beside the build: most of their time is spent waiting for the browser, and the processor time they take from
# the compiles is a small part of what a phase of their own took. Their output is shown, and their time printed as
# phase "pages", when the build has ended.
pages_pid=""
if [ -f tests/pages/run.mjs ]; then
  (
    pages_start=$EPOCHREALTIME
    node tests/pages/run.mjs >test-output/pages.log 2>&1
    seconds_since "$pages_start" >test-output/pages.seconds
  ) &
  pages_pid=$!
fi

preset=${ZELVO_PRESET:-ci}
jobs=$(nproc)
phase_begin build
if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
  echo "build failed"
  phase_end
  if [ -n "$pages_pid" ]; then
    pkill -P "$pages_pid" 2>/dev/null
    kill "$pages_pid" 2>/dev/null
  fi
  phase_summary
  echo "0 passed, 1 failed"
  exit 1
fi
phase_end

# The page tests' results, waiting for them if they still run. Their phase line gives their own wall time, which
# overlapped the build, and the time waited for them after it (the only part the run's total adds).
if [ -n "$pages_pid" ]; then
  wait_start=$EPOCHREALTIME
  wait "$pages_pid"
  waited=$(seconds_since "$wait_start")
  cat test-output/pages.log
  line=$(grep -E '^pages: [0-9]+ passed, [0-9]+ failed$' test-output/pages.log | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/pages: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
  took=$(cat test-output/pages.seconds 2>/dev/null || echo '?')
  echo "phase pages: $took s (beside the build; $waited s waited after it)"
  phase_lines+=("$(printf '  %-8s %8s s  (beside the build; %s s waited after it)' pages "$took" "$waited")")
fi

phase_begin ctest
ctest --preset "$preset" -j "$jobs" -LE gui 2>&1 | tee test-output/ctest.log
count_ctest test-output/ctest.log
phase_end

phase_begin gui
# Listed first, then searched: grep -q would close the pipe early and, under pipefail, could skip the gui tests.
gui_tests=$(ctest --preset "$preset" -N -L gui 2>/dev/null)
if grep -q 'Test *#' <<<"$gui_tests"; then
  # Each GUI test starts an X display of its own (tests/app_gui/driver.mjs), so they run side by side; tests that
  # share something else (the OAuth callback ports, the two-monitor Xorg server) hold a RESOURCE_LOCK.
  ctest --preset "$preset" -j "$jobs" -L gui 2>&1 | tee test-output/ctest-gui.log
  count_ctest test-output/ctest-gui.log
fi
phase_end

# The fuzz targets in their own build tree (build/fuzz), for one time budget of 20 s dealt round the cores (see
# scripts/fuzz.sh); one test per target.
phase_begin fuzz
bash scripts/fuzz.sh 2>&1 | tee test-output/fuzz.log
line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed$' test-output/fuzz.log | tail -n 1)
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
else
  failed=$((failed + 1))
fi
phase_end

# Formatting of the C++ and JavaScript sources against the committed .clang-format and shellcheck of the shell
# scripts, counted as one test.
phase_begin format
format_parts=(cpp js sh)
if bash scripts/check-format.sh "${format_parts[@]}" 2>&1 | tee test-output/format.log; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
phase_end

phase_summary
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
