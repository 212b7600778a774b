#!/usr/bin/env bash
# Builds everything and runs every test: unit and bridge tests (ctest), the whole-program tests under Xvfb
# (ctest label "gui"), the fuzz targets (scripts/fuzz.sh, a second build tree), the page tests in headless Chromium
# and the formatting check. Installs what it needs first.
# Ends with one line "N passed, N failed"; exits non-zero when anything failed.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here" || exit 1

bash scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

preset=${ZELVO_PRESET:-ci}
jobs=$(nproc)
if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
  echo "build failed"
  echo "0 passed, 1 failed"
  exit 1
fi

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

ctest --preset "$preset" -j "$jobs" -LE gui 2>&1 | tee test-output/ctest.log
count_ctest test-output/ctest.log

# Listed first, then searched: grep -q would close the pipe early and, under pipefail, could skip the gui tests.
gui_tests=$(ctest --preset "$preset" -N -L gui 2>/dev/null)
if grep -q 'Test *#' <<<"$gui_tests"; then
  # Each GUI test starts an X display of its own (tests/app_gui/driver.mjs), so they run side by side; tests that
  # share something else (the OAuth callback ports, the two-monitor Xorg server) hold a RESOURCE_LOCK.
  ctest --preset "$preset" -j "$jobs" -L gui 2>&1 | tee test-output/ctest-gui.log
  count_ctest test-output/ctest-gui.log
fi

# The fuzz targets in their own build tree (build/fuzz), each for at most 20 s, all at once; one test per target.
bash scripts/fuzz.sh 2>&1 | tee test-output/fuzz.log
line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed$' test-output/fuzz.log | tail -n 1)
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
else
  failed=$((failed + 1))
fi

if [ -f tests/pages/run.mjs ]; then
  node tests/pages/run.mjs 2>&1 | tee test-output/pages.log
  line=$(grep -E '^pages: [0-9]+ passed, [0-9]+ failed$' test-output/pages.log | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/pages: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
fi

# Formatting of the C++ and JavaScript sources against the committed .clang-format and shellcheck of the shell
# scripts, counted as one test.
format_parts=(cpp js sh)
if bash scripts/check-format.sh "${format_parts[@]}" 2>&1 | tee test-output/format.log; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
