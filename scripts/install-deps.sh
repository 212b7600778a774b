#!/usr/bin/env bash
# Installs every Debian and npm dependency of the project. Safe to run twice: apt-get and npm ci
# skip what is already there. Needs root (or sudo) for apt-get.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format-14 clang-tidy-14 shellcheck
  # the linker (CMakeLists.txt: ZELVO_LINKER): lld 16, which packs relative relocations (DT_RELR)
  lld-16
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  # the libcurl that core/http.cpp loads at run time: its GnuTLS build (the headers above are the same API)
  libcurl3-gnutls
  libsodium-dev libbrotli-dev libspdlog-dev libfmt-dev libexpected-dev libgmime-3.0-dev
  libhowardhinnant-date-dev tzdata libsecret-1-dev libicu-dev zlib1g-dev libarchive-dev
  # the libraries the program loads with their first use rather than links (core/lazy_library.h): GMime, libarchive,
  # OpenSSL's libssl, libsodium, the date library's time zones, libnotify, keybinder and the app indicator (the -dev
  # packages bring them too)
  libgmime-3.0-0 libarchive13 libssl3 libsodium23 libdate-tz3 libnotify4 libkeybinder-3.0-0 libayatana-appindicator3-1
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev
  # tests and benchmarks; the fuzz build (clang with libFuzzer and the sanitizer run-times)
  libgtest-dev libgmock-dev libbenchmark-dev python3 jq curl
  # the test certificates of the HTTPS stand-ins
  openssl
  # scripts/startup-functions.sh (the functions a start runs, for the release link's order)
  valgrind
  # the peers of the local-tools benchmark
  ripgrep fd-find hyperfine
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin
  # reading the PDF files the renderer tests print (pdftotext, pdfinfo, pdftoppm)
  poppler-utils
  # a display with two monitors (Xorg's dummy driver, laid out by xrandr); XTest for the quick-ask benchmark
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils libxtst-dev
  chromium minisign
  # the test mail bridge: Dovecot's IMAP server (dovecot-core brings dovecot-lda), run by the tests with a private
  # configuration; its system service is never started (see below)
  dovecot-imapd
)
# Node.js and npm: the machine image may bring its own build; take Debian's only when there is none.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages" >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # Packages with a system service (Dovecot) would start it on installation; the tests run their own instances,
  # so while installing, services are kept from starting where no policy already decides.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=true
  fi
  status=0
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || status=$?
  if $own_policy; then
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
  [ "$status" -eq 0 ] || exit "$status"
fi

# npm packages used by the page tests and the loopback peers, pinned by package-lock.json.
if [ -f "$here/tests/package.json" ]; then
  if [ ! -d "$here/tests/node_modules" ] || [ "$here/tests/package-lock.json" -nt "$here/tests/node_modules/.package-lock.json" ]; then
    (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
