#!/usr/bin/env bash
# The main window in the real program under the test's X display: found by its title, 1200×800 and centred on the
# 1280×800 screen, carrying the program's 256×256 icon, a screenshot kept; closing it (WM_DELETE_WINDOW, as the
# close button or Alt+F4 send it) hides it while the program runs on.
# Usage: main_window.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)> <output folder>
set -u
program=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
: "${DISPLAY:?needs an X display (run under xvfb-run)}"

home=$(mktemp -d)
mkdir -p "$home/run" && chmod 700 "$home/run"
python3 "$here/signed_out_web_app.py" >"$home/port" &
web_app_pid=$!
for _ in $(seq 1 50); do [ -s "$home/port" ] && break; sleep 0.1; done
trap 'kill "$web_app_pid" "$pid" 2>/dev/null; rm -rf "$home"' EXIT

env -u ZELVO_E2E_TESTING -u LOCALAPPDATA ZELVO_TEST_WEB_APP="http://127.0.0.1:$(cat "$home/port")" HOME="$home" \
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$program" \
  >"$home/stdout.log" 2>"$home/stderr.log" &
pid=$!

status=0
report() {
  echo "$1"
  echo "--- stdout"; tail -n 20 "$home/stdout.log"; echo "--- stderr"; tail -n 20 "$home/stderr.log"
  status=1
}
title='^Zelvo: Your Private AI Assistant$'
# Waits (a safety limit, not a measure of speed) for the shown window.
window=""
for _ in $(seq 1 150); do
  window=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.2
done
if [ -z "$window" ]; then
  report "main window: no visible window titled 'Zelvo: Your Private AI Assistant'"
  exit 1
fi

geometry=$(xwininfo -id "$window")
width=$(sed -n 's/^ *Width: //p' <<<"$geometry")
height=$(sed -n 's/^ *Height: //p' <<<"$geometry")
x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$geometry")
y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$geometry")
[ "$width $height" = "1200 800" ] || report "main window: size $width×$height, expected 1200×800"
[ "$x $y" = "40 0" ] || report "main window: at $x,$y, expected centred at 40,0"

# The first icon's width and height, the first two numbers of the property.
icon=$(xprop -id "$window" -len 16 -f _NET_WM_ICON 32c ' = $0, $1\n' _NET_WM_ICON)
[ "$icon" = "_NET_WM_ICON(CARDINAL) = 256, 256" ] || report "main window: no 256×256 icon ($icon)"

# The sign-in page, back after the signed-out web application's "/guest".
for _ in $(seq 1 150); do
  grep -q 'session ended at /guest, returning to sign-in' "$home/stderr.log" "$home/stdout.log" 2>/dev/null && break
  sleep 0.2
done
sleep 1
import -window "$window" "$out/main-window.png" 2>/dev/null || report "main window: no screenshot"

python3 "$here/close_window.py" "$window"
hidden=1
for _ in $(seq 1 50); do
  if [ -z "$(xdotool search --onlyvisible --name "$title" 2>/dev/null)" ]; then hidden=0; break; fi
  sleep 0.2
done
[ $hidden -eq 0 ] || report "main window: still shown after the close request"
kill -0 "$pid" 2>/dev/null || report "main window: the program ended on the close request"
[ -n "$(xdotool search --name "$title" 2>/dev/null)" ] || report "main window: destroyed instead of hidden"

[ $status -eq 0 ] && echo "main window: ${width}×${height} at $x,$y, icon 256×256, hidden on close; $out/main-window.png"
exit $status
