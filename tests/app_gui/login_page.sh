#!/usr/bin/env bash
# The sign-in page in the real program under the test's X display, light and dark: the program starts on its own
# data folders, the page's scripts run (the account-identity bridge reports no account), and the window shows the
# page background of the theme. Screenshots are kept in the output folder.
# Usage: login_page.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)> <output folder>
set -u
program=$1
out=$2
mkdir -p "$out"
: "${DISPLAY:?needs an X display (run under xvfb-run)}"
# The web application of a signed-out user, which sends the program back to its sign-in page.
# shellcheck source=signed_out_web_app.sh
source "$(dirname "${BASH_SOURCE[0]}")/signed_out_web_app.sh"
start_signed_out_web_app
trap 'kill "$web_app_pid" 2>/dev/null' EXIT

check_theme() {   # check_theme NAME EXPECTED_PIXEL [extra env...]
  local name=$1 expected=$2
  shift 2
  local home
  home=$(mktemp -d)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  env -u ZELVO_E2E_TESTING -u LOCALAPPDATA "$@" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$program" >"$home/stdout.log" 2>"$home/stderr.log" &
  local pid=$! ok=1 window="" pixel=""
  for _ in $(seq 1 150); do
    if grep -q '\[Zelvo account\] no account, from signal: none' "$home/stdout.log"; then
      window=$(xdotool search --onlyvisible --name '^Zelvo: Your Private AI Assistant$' 2>/dev/null | head -n 1)
      if [ -n "$window" ]; then
        import -window "$window" "$out/login-$name.png" 2>/dev/null
        pixel=$(convert "$out/login-$name.png" -format '%[pixel:p{40,40}]' info: 2>/dev/null)
        if [ "$pixel" = "$expected" ]; then ok=0; break; fi
      fi
    fi
    sleep 0.2
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ $ok -ne 0 ]; then
    echo "sign-in page ($name): expected background $expected, saw '${pixel}' (window '${window}')"
    echo "--- stdout"; tail -n 20 "$home/stdout.log"; echo "--- stderr"; tail -n 20 "$home/stderr.log"
  else
    echo "sign-in page ($name): background $pixel, screenshot $out/login-$name.png"
  fi
  rm -rf "$home"
  return $ok
}

status=0
check_theme light 'srgb(250,250,252)' || status=1
check_theme dark 'srgb(21,19,27)' GTK_THEME=Adwaita:dark || status=1
exit $status
