#!/usr/bin/env bash
# The settings overlay in the real program under the test's X display: Ctrl+, in the web application opens it over
# the main web view, and after each resize of the main window (smaller, then the whole screen) it covers the whole
# client area again. Geometry: the overlay page's viewport is the window's inner size. Screenshot: the overlay page
# is painted one colour edge to edge (a fixed layer added through the inspector), and the window's picture holds
# that colour only, which the viewport size alone cannot show (an overlay of the right size at the wrong place
# would leave a strip of the window uncovered). Screenshots are kept in the output folder.
# Usage: settings_overlay.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)> <output folder>
set -u
program=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
: "${DISPLAY:?needs an X display (run under xvfb-run)}"

home=$(mktemp -d)
mkdir -p "$home/run" && chmod 700 "$home/run"
python3 "$here/web_app.py" "$home/requests" >"$home/port" &
web_app_pid=$!
pid=""
trap 'kill $pid "$web_app_pid" 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 1 50); do [ -s "$home/port" ] && break; sleep 0.1; done
web_app="http://127.0.0.1:$(cat "$home/port")"
inspector=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

env -u ZELVO_E2E_TESTING -u LOCALAPPDATA ZELVO_TEST_WEB_APP="$web_app" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" \
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$program" \
  >"$home/stdout.log" 2>"$home/stderr.log" &
pid=$!

status=0
report() {
  echo "$1"
  echo "--- stdout"; tail -n 20 "$home/stdout.log"; echo "--- stderr"; tail -n 20 "$home/stderr.log"
  status=1
}
evaluate() { python3 "$here/page_eval.py" "$inspector" "$1" "$2" 2>>"$home/stderr.log"; }
overlay_page=zelvo://localhost/settings.html

# Waits (a safety limit, not a measure of speed) for the web application in the shown main window.
window=""
ready=""
for _ in $(seq 1 150); do
  window=$(xdotool search --onlyvisible --name '^Zelvo: Your Private AI Assistant$' 2>/dev/null | head -n 1)
  if [ -n "$window" ]; then
    ready=$(evaluate "$web_app/" "document.readyState")
    [ "$ready" = '"complete"' ] && break
  fi
  sleep 0.2
done
[ "$ready" = '"complete"' ] || { report "overlay: the main window with the web application did not come up"; exit 1; }

# Ctrl+, in the web application (settings-hotkey.js) opens the overlay; the layer marks it once it has loaded.
marked=""
xdotool windowfocus --sync "$window" key ctrl+comma
for _ in $(seq 1 100); do
  marked=$(evaluate "$overlay_page" "document.readyState === 'complete' && document.body !== null && (() => {
    const layer = document.getElementById('zelvo-test-layer') || document.createElement('div');
    layer.id = 'zelvo-test-layer';
    layer.style.cssText = 'position:fixed;inset:0;background:#ff00ff;z-index:2147483647';
    document.body.appendChild(layer);
    return true;
  })()")
  [ "$marked" = "true" ] && break
  sleep 0.2
done
[ "$marked" = "true" ] || { report "overlay: Ctrl+, did not open the settings overlay"; exit 1; }

# covers NAME W H: the window's inner size, the overlay's viewport and the window's picture all agree.
covers() {
  local name=$1 want="$2x$3" viewport="" size="" colours=""
  for _ in $(seq 1 100); do
    size=$(xwininfo -id "$window" | awk '/^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w "x" h}')
    viewport=$(evaluate "$overlay_page" "innerWidth + 'x' + innerHeight" | tr -d '"')
    if [ "$size" = "$want" ] && [ "$viewport" = "$want" ]; then
      import -window "$window" "$out/overlay-$name.png" 2>/dev/null
      colours=$(convert "$out/overlay-$name.png" -unique-colors -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' |
        tr '\n' ' ')
      [ "$colours" = "#FF00FF " ] && return 0
    fi
    sleep 0.2
  done
  report "overlay ($name): window $size, overlay viewport $viewport, colours in the window '${colours}', expected ${want} covered"
  return 1
}

covers opened 1200 800
xdotool windowsize "$window" 900 600
covers smaller 900 600
xdotool windowmove "$window" 0 0 windowsize "$window" 1280 800
covers larger 1280 800

[ $status -eq 0 ] && echo "overlay: covers the window as opened, at 900×600 and at 1280×800; $out/overlay-*.png"
exit $status
