#!/usr/bin/env bash
# Runs clang-tidy 14 with the committed .clang-tidy over every C and C++ file of src/, tests/, bench/ and tools/
# that the ci preset compiles (its compile_commands.json), on all cores. On demand, not part of CI.
#
#   scripts/tidy.sh [-j N] [PATH-REGEX]
#
# PATH-REGEX narrows the files (e.g. 'src/core/'). Configures and builds the ci preset first: some sources
# include headers generated at build time. Prints each finding once (a header seen from many files is reported
# once), then "tidy: N findings in M files"; exits 1 when there is any finding or clang-tidy failed on a file.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

jobs=$(nproc)
filter=''
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -*) echo "usage: scripts/tidy.sh [-j N] [PATH-REGEX]" >&2; exit 2 ;;
    *) filter=$1; shift ;;
  esac
done

tool=clang-tidy-14
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "tidy: $tool is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

build=build/ci
mkdir -p "$build"
if ! { cmake --preset ci && cmake --build --preset ci -j "$jobs"; } >"$build/tidy-build.log" 2>&1; then
  cat "$build/tidy-build.log"
  echo "tidy: the ci preset does not build" >&2
  exit 2
fi

# The project's own translation units: generated sources under build/ are left out.
mapfile -t files < <(python3 - "$build/compile_commands.json" "$here" "$filter" <<'EOF'
import json, re, sys
database, root, pattern = sys.argv[1], sys.argv[2].rstrip('/') + '/', sys.argv[3]
names = sorted({entry['file'] for entry in json.load(open(database))})
for name in names:
    relative = name[len(root):] if name.startswith(root) else None
    if relative and re.match(r'(src|tests|bench|tools)/', relative) and re.search(pattern, relative):
        print(name)
EOF
)
if [ "${#files[@]}" -eq 0 ]; then
  echo "tidy: no files match '$filter'" >&2
  exit 2
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Headers are reported from the project's own folders only. The build's -Werror is dropped: compiler warnings
# are g++'s business, and clang's own would otherwise stop the run as errors.
start=$(date +%s)
# shellcheck disable=SC2016 # the quoted text is the script of each file's own sh, expanded there
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  tool=$0 build=$1 out=$2 root=$3 file=$4
  log="$out/$(printf %s "$file" | tr / _).log"
  "$tool" -p "$build" --quiet --header-filter="^$root/(src|tests|bench|tools)/" --extra-arg=-Wno-error "$file" \
    >"$log" 2>&1 || echo "$file" >>"$out/failed"' "$tool" "$build" "$out" "$here" || true
took=$(($(date +%s) - start))

# One block per finding: the "file:line:col: warning|error: ... [check]" line and the lines that show it, up to
# the next finding. The same finding reached through many files is printed once.
python3 - "$out" <<'EOF'
import glob, os, re, sys
head = re.compile(r'^(/[^:]+):(\d+):(\d+): (warning|error): .*\[([\w.,-]+)\]$')
seen, order = {}, []
for log in sorted(glob.glob(os.path.join(sys.argv[1], '*.log'))):
    block = None
    for line in open(log, errors='replace'):
        line = line.rstrip('\n')
        match = head.match(line)
        if match:
            block = [line]
            if line not in seen:
                seen[line] = block
                order.append(line)
            else:
                block = None
        elif block is not None and not line.endswith('warnings generated.') and not line.startswith('Suppressed '):
            block.append(line)
for key in order:
    print('\n'.join(seen[key]))
files = {head.match(key).group(1) for key in order}
with open(os.path.join(sys.argv[1], 'count'), 'w') as count:
    count.write(f'{len(order)} {len(files)}\n')
EOF

read -r findings finding_files <"$out/count"
if [ -s "$out/failed" ]; then
  echo "tidy: clang-tidy failed on:"
  sed 's/^/  /' "$out/failed"
  grep -h -E 'error:' "$out"/*.log | sort -u | head -n 20
fi
echo "tidy: $findings findings in $finding_files files (${#files[@]} files checked in ${took}s on $jobs jobs)"
[ "$findings" -eq 0 ] && [ ! -s "$out/failed" ]
