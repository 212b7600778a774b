#!/usr/bin/env bash
# The sign-in page in the real program under the test's X display follows the "web-theme:changed" event: the page
# shows the system's light theme; then a theme marker appears in the main web view's document, as the hosted web
# application shows one, the program's theme-reporter bridge script reports it ("report_web_theme"), the program
# emits "web-theme:changed", and the sign-in page (listening through "core.event.listen") turns dark, then light
# again for the next marker. The marker is added through WebKitGTK's own remote inspector (page_eval.py); the
# rest is the program's doing. A screenshot of the dark page is kept in the output folder.
# Usage: theme_event.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)> <output folder>
set -u
program=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
: "${DISPLAY:?needs an X display (run under xvfb-run)}"
# The web application of a signed-out user, which sends the program back to its sign-in page.
# shellcheck source=signed_out_web_app.sh
source "$(dirname "${BASH_SOURCE[0]}")/signed_out_web_app.sh"
start_signed_out_web_app

home=$(mktemp -d)
trap 'rm -rf "$home"; kill "$web_app_pid" 2>/dev/null' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
page=zelvo://localhost/login.html

env -u ZELVO_E2E_TESTING -u LOCALAPPDATA -u GTK_THEME WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" HOME="$home" \
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$program" \
  >"$home/stdout.log" 2>"$home/stderr.log" &
pid=$!

status=0
report() {
  echo "$1"
  echo "--- stdout"; tail -n 20 "$home/stdout.log"; echo "--- stderr"; tail -n 20 "$home/stderr.log"
  status=1
}
evaluate() { python3 "$here/page_eval.py" "$port" "$page" "$1" 2>>"$home/stderr.log"; }
# Waits (a safety limit, not a measure of speed) until the page's theme is the expected one.
wait_for_theme() {
  local expected=$1 theme="" until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ]; do
    theme=$(evaluate "document.documentElement.getAttribute('data-theme')")
    [ "$theme" = "\"$expected\"" ] && return 0
    sleep 0.2
  done
  report "sign-in page: expected the $expected theme, saw ${theme:-nothing}"
  return 1
}
# Replaces the theme marker of the document, as the web application does when its theme changes.
show_marker() {
  evaluate "(() => {
    document.querySelectorAll('#zelvo-dark-theme, #zelvo-light-theme').forEach((e) => e.remove());
    const marker = document.createElement('div'); marker.id = 'zelvo-$1-theme'; marker.hidden = true;
    document.body.appendChild(marker); return true; })()" >/dev/null || report "could not show the $1 marker"
}

ready=1
for _ in $(seq 1 150); do
  if grep -q '\[Zelvo account\] no account, from signal: none' "$home/stdout.log"; then ready=0; break; fi
  sleep 0.2
done
if [ $ready -ne 0 ]; then
  report "the sign-in page did not run its scripts"
elif wait_for_theme light; then
  show_marker dark
  if wait_for_theme dark; then
    # The page is drawn with the dark theme's background.
    pixel=""
    for _ in $(seq 1 50); do
      window=$(xdotool search --onlyvisible --name '^Zelvo: Your Private AI Assistant$' 2>/dev/null | head -n 1)
      if [ -n "$window" ]; then
        import -window "$window" "$out/login-dark-by-event.png" 2>/dev/null
        pixel=$(convert "$out/login-dark-by-event.png" -format '%[pixel:p{40,40}]' info: 2>/dev/null)
        [ "$pixel" = 'srgb(21,19,27)' ] && break
      fi
      sleep 0.2
    done
    [ "$pixel" = 'srgb(21,19,27)' ] || report "sign-in page: expected the dark background, saw '${pixel}'"
    show_marker light
    wait_for_theme light
  fi
fi

kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if grep -q 'report_web_theme failed' "$home/stdout.log"; then report "the theme reporter's call failed"; fi
[ $status -eq 0 ] && echo "sign-in page: followed web-theme:changed to dark and back; screenshot $out/login-dark-by-event.png"
exit $status
