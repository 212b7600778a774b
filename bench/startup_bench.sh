#!/usr/bin/env bash
# Start-up of the product against a bare WebKitGTK program making the same two loads: the sign-in page, then the
# web application.
#
#   bench/startup_bench.sh [BUILD_DIR] [ROUNDS]      (defaults: build/release, 21)
#   STARTUP_BENCH_ZELVO=<another harness build> bench/startup_bench.sh ...   (e.g. an older build, same yardstick)
#   STARTUP_BENCH_SMAPS=DIR bench/startup_bench.sh ...   (also keep each run's smaps and split the UI memory by mapping)
#   STARTUP_BENCH_SETTLE_MS=MS bench/startup_bench.sh ...   (read the memory MS after the final picture, not 5000)
#   STARTUP_BENCH_BEFORE=<another harness build> bench/startup_bench.sh ...   (a third program in the same rounds, e.g.
#       the build before a change: each round starts all three in turn, and the summary shows it too, against
#       the bare program and against ours)
#
# Measured: the product's start-up as the GUI tests run it, zelvo-desktop-harness of BUILD_DIR (build it with the
# release preset): the product's own run() (crash reporting, shell assembly, set-up with its keyring check, the
# embedded sign-in page with its scripts, then the web application that the navigation policy loads once the
# sign-in page is allowed), with the web application's origin at a local stand-in (ZELVO_TEST_WEB_APP) instead of
# the hosted one, and the update check at a closed loopback port. Against it: bench_bare_webkit, which serves the
# same sign-in page files from dist/ and, when the engine asks to navigate there, loads the same stand-in (GTK and
# WebKit alone). The stand-in (bench/startup/web_app.py) is one HTTP server on loopback that both programs load
# the same page from. Each round starts both, in alternating order, as new processes on one Xvfb display inside a
# D-Bus session with an unlocked GNOME keyring (tests/support/with-keyring.sh), each on data folders that a warm-up
# start has already made.
# bench_shown_probe starts each program and reads the X server's pixels every few milliseconds. After a first
# warm-up start, a second one of each program learns its final picture (the screen once nothing has changed for
# 6 s: the web application's page; STARTUP_BENCH_PICTURES=DIR keeps both as PPM files, to look at), and the two
# pictures must agree; then, per round:
#   shown  = the time from the start to the moment the screen became that final picture (and stayed so);
#   memory = VmRSS of the program's own process (the UI process) and, summed, the VmRSS and the PSS of it with all
#            its descendants (WebKit's web and network processes) with their number, read once the picture has
#            settled (STARTUP_BENCH_SETTLE_MS after it was first shown, 5000 by default: quick ask's preparation,
#            its page loaded and painted, has ended by then); of the UI process also its anonymous and its file (+ shared
#            memory) parts and its PSS, read the same way for both programs (the goals are on the UI process's
#            VmRSS and on the PSS of all processes).
# With STARTUP_BENCH_SMAPS=DIR each measured run also keeps the UI process's /proc/PID/smaps of that moment
# (DIR/zelvo-N.smaps, DIR/bare-N.smaps), and the summary ends with the resident size per mapping (each library,
# the program itself, heap, stacks and other anonymous memory): medians of both programs and of their difference.
# Prints every run, then per round the ratio of the two start times and the memory differences, and their
# medians and ranges. On a shared machine, compare the ratios, not the times.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
rounds=${2:-21}
zelvo=${STARTUP_BENCH_ZELVO:-$build/tests/zelvo-desktop-harness}
bare=$build/bench/startup/bench_bare_webkit
probe=$build/bench/startup/bench_shown_probe
before=${STARTUP_BENCH_BEFORE:-}
for program in "$zelvo" "$bare" "$probe" ${before:+"$before"}; do
  [ -x "$program" ] || { echo "missing $program: build the release preset first" >&2; exit 1; }
done

if [ -z "${STARTUP_BENCH_INNER:-}" ]; then
  exec env STARTUP_BENCH_INNER=1 bash "$here/tests/support/with-keyring.sh" \
    xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$0" "$build" "$rounds"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-startup.XXXXXX")
results=$work/results
: >"$results"

# The stand-in web application, one server for both programs and every round.
# shellcheck source=bench/startup/web_app.sh
source "$here/bench/startup/web_app.sh"
trap 'kill ${web_app_pid:-} 2>/dev/null; rm -rf "$work"' EXIT
start_web_app "$work"

# One home per program, kept over the rounds: what a user's second and later starts find.
home_env() {  # home_env NAME → the environment of that program's home
  local home=$work/$1
  mkdir -p "$home/run" && chmod 700 "$home/run"
  echo HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run"
}
zelvo_env=$(home_env zelvo)
bare_env=$(home_env bare)
before_env=$(home_env before)

run_one() {  # run_one NAME PROBE_OPTION...
  local name=$1 line
  shift
  if [ "$name" = zelvo ] || [ "$name" = before ]; then
    local program=$zelvo home=$zelvo_env
    [ "$name" = before ] && program=$before home=$before_env
    # shellcheck disable=SC2086
    line=$(env -u ZELVO_E2E_TESTING -u LOCALAPPDATA $home ZELVO_TEST_WEB_APP="$web_app" \
      ZELVO_UPDATE_MANIFEST_URL=http://127.0.0.1:1/desktop/linux/latest.json "$probe" "$@" "$program" 2>"$work/stderr") || {
      echo "$program did not settle:" >&2; tail -n 20 "$work/stderr" >&2; exit 1; }
  else
    # shellcheck disable=SC2086
    line=$(env $bare_env "$probe" "$@" "$bare" "$here/dist" "$web_app" 2>"$work/stderr") || {
      echo "bench_bare_webkit did not settle:" >&2; tail -n 20 "$work/stderr" >&2; exit 1; }
  fi
  echo "$name $line"
}

# Two warm-up starts of each, not counted. The first makes the data folders and fills the file cache and the
# per-user caches (a first start on a busy machine may leave its blank window standing for more than the settle
# time before the page paints, and a picture learnt then would be the blank window); the second learns the final
# picture.
pictures=${STARTUP_BENCH_PICTURES:-$work}
mkdir -p "$pictures"
run_one zelvo --settle 6000 >/dev/null
run_one bare --settle 6000 >/dev/null
run_one zelvo --settle 6000 --picture "$pictures/zelvo-desktop.ppm" >/dev/null
run_one bare --settle 6000 --picture "$pictures/bare-webkit.ppm" >/dev/null
if [ -n "$before" ]; then
  run_one before --settle 6000 >/dev/null
  run_one before --settle 6000 --picture "$pictures/before.ppm" >/dev/null
fi
# Both end on the same page of the same server, so their final pictures must agree up to rasterisation noise; pictures that do
# not (one of them learnt before its page painted) would make every figure below meaningless.
compare_pictures() {
python3 - "$1" "$2" <<'PY'
import sys
def pixels(path):
    data = open(path, "rb").read()
    header = data.split(b"\n", 3)  # P6, size, maximum, then the pixels
    return header[1], header[3]
(size_a, a), (size_b, b) = pixels(sys.argv[1]), pixels(sys.argv[2])
differing = 0 if size_a == size_b else len(a) // 3
if size_a == size_b:
    for i in range(0, len(a), 3):
        if abs(a[i] - b[i]) > 24 or abs(a[i + 1] - b[i + 1]) > 24 or abs(a[i + 2] - b[i + 2]) > 24:
            differing += 1
share = differing / (len(a) // 3)
if share > 0.01:
    sys.exit(f"the two programs settled on different pictures ({share:.1%} of the pixels differ): run again with "
             "STARTUP_BENCH_PICTURES=DIR and look at them")
PY
}
compare_pictures "$pictures/zelvo-desktop.ppm" "$pictures/bare-webkit.ppm"
[ -z "$before" ] || compare_pictures "$pictures/before.ppm" "$pictures/bare-webkit.ppm"
settle_ms=${STARTUP_BENCH_SETTLE_MS:-5000}
smaps=${STARTUP_BENCH_SMAPS:-}
[ -z "$smaps" ] || mkdir -p "$smaps"
measure() {  # measure NAME ROUND
  local final=$pictures/zelvo-desktop.ppm
  [ "$1" = bare ] && final=$pictures/bare-webkit.ppm
  [ "$1" = before ] && final=$pictures/before.ppm
  local keep=()
  [ -z "$smaps" ] || keep=(--smaps "$smaps/$1-$2.smaps")
  run_one "$1" --final "$final" --settle "$settle_ms" "${keep[@]}" | tee -a "$results"
}
for ((i = 0; i < rounds; i++)); do
  if [ -n "$before" ]; then
    # Each program first, second and third in turn.
    case $((i % 3)) in
      0) measure zelvo "$i"; measure bare "$i"; measure before "$i" ;;
      1) measure bare "$i"; measure before "$i"; measure zelvo "$i" ;;
      2) measure before "$i"; measure zelvo "$i"; measure bare "$i" ;;
    esac
  elif ((i % 2 == 0)); then measure zelvo "$i"; measure bare "$i"; else measure bare "$i"; measure zelvo "$i"; fi
done

python3 - "$results" <<'PY'
import json, statistics, sys
runs = {"zelvo": [], "bare": [], "before": []}
for line in open(sys.argv[1]):
    name, figures = line.split(" ", 1)
    runs[name].append(json.loads(figures))
def summary(values, unit):
    return f"median {statistics.median(values):{unit}}, range {min(values):{unit}} to {max(values):{unit}}"
def report(ours, label):
    pairs = list(zip(runs[ours], runs["bare"]))
    ratios = [z["shown_ms"] / b["shown_ms"] for z, b in pairs]
    print(f"rounds: {len(pairs)}")
    print(f"shown, {label}: {summary([z['shown_ms'] for z, _ in pairs], '.1f')} ms")
    print(f"shown, bare WebKitGTK: {summary([b['shown_ms'] for _, b in pairs], '.1f')} ms")
    print(f"shown, ratio per round: {summary(ratios, '.3f')} (goal <= 1.05)")
    for key, name, goal in (("ui_rss_kb", "VmRSS UI process", " (goal <= +10 MB)"),
                            ("ui_anon_kb", "RssAnon UI process", ""),
                            ("ui_file_kb", "RssFile+RssShmem UI process", ""),
                            ("ui_pss_kb", "PSS UI process", ""), ("total_rss_kb", "VmRSS all processes", ""),
                            ("total_pss_kb", "PSS all processes", " (goal <= +30 MB)")):
        z = [p[0][key] / 1024 for p in pairs]
        b = [p[1][key] / 1024 for p in pairs]
        d = [p[0][key] / 1024 - p[1][key] / 1024 for p in pairs]
        print(f"{name}: {label} median {statistics.median(z):.1f} MB, bare median {statistics.median(b):.1f} MB, "
              f"difference per round {summary(d, '+.1f')} MB{goal}")
    print(f"processes: {label} {summary([z['processes'] for z, _ in pairs], 'd')}, "
          f"bare {summary([b['processes'] for _, b in pairs], 'd')}")
report("zelvo", "zelvo-desktop")
if runs["before"]:
    print("-- the build before (STARTUP_BENCH_BEFORE), same rounds:")
    report("before", "before")
    ratios = [z["shown_ms"] / b["shown_ms"] for z, b in zip(runs["zelvo"], runs["before"])]
    print(f"shown, zelvo-desktop / before per round: {summary(ratios, '.3f')}")
    d = [z["ui_rss_kb"] / 1024 - b["ui_rss_kb"] / 1024 for z, b in zip(runs["zelvo"], runs["before"])]
    print(f"VmRSS UI process, zelvo-desktop - before per round: {summary(d, '+.2f')} MB")
PY

[ -n "$smaps" ] || exit 0
python3 - "$smaps" "$rounds" "$zelvo" "$bare" ${before:+"$before"} <<'PY'
import collections, os, re, statistics, sys
folder, rounds, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def split(path):  # resident KiB per mapping name: (Rss, of it Anonymous)
    sizes = collections.defaultdict(lambda: [0, 0])
    name = None
    for line in open(path):
        head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
        if head:
            target = head.group(1).strip()
            name = os.path.basename(target) if target.startswith("/") else (target or "[anonymous]")
            name = re.sub(r"\.so[.0-9]*$", "", name) if name.startswith("lib") else name
            if target in programs:
                name = "(the program)"
        elif line.startswith("Rss:"):
            sizes[name][0] += int(line.split()[1])
        elif line.startswith("Anonymous:"):
            sizes[name][1] += int(line.split()[1])
    return sizes
sides = ("zelvo", "bare", "before") if os.path.exists(f"{folder}/before-0.smaps") else ("zelvo", "bare")
runs = {side: [split(f"{folder}/{side}-{i}.smaps") for i in range(rounds)] for side in sides}
names = set()
for side in runs.values():
    for sizes in side:
        names.update(sizes)
def table(ours, other, title):
    rows = []
    for name in names:
        z = [r[name][0] / 1024 for r in runs[ours]]
        b = [r[name][0] / 1024 for r in runs[other]]
        za = [r[name][1] / 1024 for r in runs[ours]]
        d = [x - y for x, y in zip(z, b)]
        rows.append((statistics.median(d), name, statistics.median(z), statistics.median(b), statistics.median(za)))
    print(title)
    for diff, name, z, b, za in sorted(rows, key=lambda row: -abs(row[0])):
        if abs(diff) >= 0.05 or z >= 1:
            print(f"  {name:40} {z:7.2f} ({za:5.2f}) {b:7.2f} {diff:+7.2f}")
table("zelvo", "bare",
      "resident size per mapping (MB, medians): zelvo-desktop (of it anonymous), bare, difference per round")
if "before" in runs:
    table("zelvo", "before", "resident size per mapping (MB, medians): zelvo-desktop (of it anonymous), the build "
          "before, difference per round")
PY
