#!/usr/bin/env bash
# Writes cmake/startup_functions.txt: the program's functions that a start runs, up to the web application on
# screen and quick ask prepared. The release link places them first in the program's code (lld's
# --symbol-ordering-file, src/CMakeLists.txt), so that start-up touches about 1 MB of the program's code instead of
# pages spread over all of it (each touched page also brings its neighbours in).
#
#   scripts/startup-functions.sh [BUILD_DIR]      (default: build/release; build the release preset first)
#
# Runs the release build's zelvo-desktop-harness under valgrind's callgrind, as bench/startup_bench.sh starts it (a
# new home, an unlocked keyring, an Xvfb display, the web application's stand-in on loopback, the update check at a
# closed port), waits for "quick-ask window prepared" and a few seconds more, ends it, and lists every function of
# the program that ran. Under valgrind the keyring check runs out of time, so that branch's functions are missing;
# names the code no longer has are skipped by the linker, so a list made before a change only loses a little.
# When to run it again: docs/architecture.md (Tooling).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
harness=$build/tests/zelvo-desktop-harness
[ -x "$harness" ] || { echo "missing $harness: build the release preset first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (scripts/install-deps.sh)" >&2; exit 1; }

if [ -z "${STARTUP_FUNCTIONS_INNER:-}" ]; then
  exec env STARTUP_FUNCTIONS_INNER=1 bash "$here/tests/support/with-keyring.sh" \
    xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$0" "$build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-startup-functions.XXXXXX")
# shellcheck source=bench/startup/web_app.sh
source "$here/bench/startup/web_app.sh"
program_pid=
trap 'kill ${web_app_pid:-} $program_pid 2>/dev/null; rm -rf "$work"' EXIT
start_web_app "$work"

home=$work/home
mkdir -p "$home/run" && chmod 700 "$home/run"
env -u ZELVO_E2E_TESTING -u LOCALAPPDATA HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
  ZELVO_TEST_WEB_APP="$web_app" \
  ZELVO_UPDATE_MANIFEST_URL=http://127.0.0.1:1/desktop/linux/latest.json \
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --dump-instr=no --compress-strings=no \
  --compress-pos=no --demangle=no "$harness" >"$work/output" 2>&1 &
program_pid=$!
for ((waited = 0; waited < 1800; waited++)); do
  grep -q "quick-ask window prepared" "$work/output" && break
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "quick-ask window prepared" "$work/output" || {
  echo "the program did not get to quick ask's preparation:" >&2; tail -n 20 "$work/output" >&2; exit 1; }
sleep 5
kill -TERM "$program_pid"
wait "$program_pid" || true
program_pid=

python3 - "$work/callgrind.out" "$harness" "$here/cmake/startup_functions.txt" <<'PY'
import re, sys
out, program, target = sys.argv[1:]
names, seen, obj = [], set(), None
for line in open(out, errors="replace"):
    if line.startswith("ob="):
        obj = line[3:].strip()
    elif line.startswith("fn=") and obj == program:
        name = re.sub(r"'\d+$", "", line[3:].strip())  # callgrind's mark of a recursion depth
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", name) and name not in seen:
            seen.add(name)
            names.append(name)
if len(names) < 100:
    sys.exit(f"only {len(names)} functions of {program} ran: is the callgrind output complete?")
with open(target + ".tmp", "w") as file:
    file.write("# The program's functions a start runs, placed first in its code by the release link.\n"
               "# Written by scripts/startup-functions.sh; do not edit.\n")
    file.write("\n".join(names) + "\n")
import os
os.replace(target + ".tmp", target)
print(f"{target}: {len(names)} functions")
PY
