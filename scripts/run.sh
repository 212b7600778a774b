#!/usr/bin/env bash
# Builds the program (release) and runs it. Installs what it needs first. Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zelvo-desktop
exec ./build/release/src/zelvo-desktop "$@"
