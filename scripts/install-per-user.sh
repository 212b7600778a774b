#!/usr/bin/env bash
# Installs a build of zelvo-desktop for the current user in the layout that updates replace:
#   <local data>/app/<version>/   the install tree (bin/, lib/, share/, VERSION)
#   <local data>/app/current      a link to the version that runs
#   <local data>/app/zelvo-desktop  the launcher, which runs current/bin/zelvo-desktop
# plus the desktop entry and the icons under ~/.local/share, naming the launcher. <local data> is
# $XDG_DATA_HOME/com.korvan.zelvo (else ~/.local/share/com.korvan.zelvo).
# Usage: scripts/install-per-user.sh [build folder, default build/release]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/release}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
app=$data_home/com.korvan.zelvo/app
version=$(sed -n 's/^project(zelvo_desktop VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")

mkdir -p "$app"
staging=$(mktemp -d "$app/.installing-XXXXXX")
trap 'rm -rf "$staging"' EXIT
cmake --install "$build" --prefix "$staging"
printf '%s\n' "$version" >"$staging/VERSION"
rm -rf "${app:?}/$version"
mv "$staging" "$app/$version"
trap - EXIT

# The launcher expands these itself, at every start.
# shellcheck disable=SC2016
printf '#!/bin/sh\nexec "$(dirname "$(readlink -f "$0")")/current/bin/zelvo-desktop" "$@"\n' >"$app/zelvo-desktop"
chmod 0755 "$app/zelvo-desktop"
ln -sfn "$version" "$app/.current-new"
mv -T "$app/.current-new" "$app/current"

mkdir -p "$data_home/applications"
sed "s|^Exec=zelvo-desktop|Exec=$app/zelvo-desktop|" "$app/$version/share/applications/zelvo-desktop.desktop" \
  >"$data_home/applications/zelvo-desktop.desktop"
for size in 32x32 128x128 128x128@2 256x256; do
  if [ -d "$app/$version/share/icons/hicolor/$size" ]; then
    mkdir -p "$data_home/icons/hicolor/$size/apps"
    cp "$app/$version/share/icons/hicolor/$size/apps/zelvo-desktop.png" "$data_home/icons/hicolor/$size/apps/"
  fi
done
echo "installed Zelvo $version in $app"
