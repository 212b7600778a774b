#!/usr/bin/env bash
# Quick ask in the real program on a display with two monitors (two_monitor_display.sh): the hot key (Ctrl+L, the
# default) with the pointer on the right monitor shows the "Search" window 600×102 centred on that monitor, 20 px
# above its bottom edge, with the field focused; Escape puts it away; with the pointer on the left monitor the next
# press shows it there, at the same place relative to that monitor. A question typed there and sent with Enter
# loads the web application with a one-time code, which the page redeems for the question through
# window.ZelvoQuickAsk. The web application is a signed-in user's stand-in (web_app.py); pages are read through
# WebKitGTK's remote inspector (page_eval.py).
# Usage: quick_ask_two_monitors.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)>
set -u
program=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

home=$(mktemp -d)
mkdir -p "$home/run" "$home/x" && chmod 700 "$home/run"
web_app_pid=""
display_pid=""
pid=""
trap 'kill $pid $web_app_pid $display_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
# shellcheck source=two_monitor_display.sh
source "$here/two_monitor_display.sh"
start_two_monitor_display "$home/x"
status=$?
if [ "$status" -eq 77 ]; then
  echo "skipped: this machine cannot start an X server with two monitors"
  exit 77
fi
[ "$status" -eq 0 ] || exit 1

python3 "$here/web_app.py" "$home/requests" >"$home/port" &
web_app_pid=$!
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
search_page=zelvo://localhost/search.html

# Waits (a safety limit, not a measure of speed) for the web application in the shown main window: the hot key is
# registered before the window is shown.
ready=""
for _ in $(seq 1 150); do
  if [ -n "$(xdotool search --onlyvisible --name '^Zelvo: Your Private AI Assistant$' 2>/dev/null)" ]; then
    ready=$(evaluate "$web_app/" "document.readyState")
    [ "$ready" = '"complete"' ] && break
  fi
  sleep 0.2
done
[ "$ready" = '"complete"' ] || { report "quick ask: the main window with the web application did not come up"; exit 1; }

# search_window_at NAME X Y: the visible "Search" window reaches 600×102 at (X, Y) with its field focused.
search_window_at() {
  local name=$1 want="600x102+$2+$3" window="" seen="" focused=""
  for _ in $(seq 1 100); do
    window=$(xdotool search --onlyvisible --name '^Search$' 2>/dev/null | head -n 1)
    if [ -n "$window" ]; then
      seen=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w "x" h "+" x "+" y}')
      if [ "$seen" = "$want" ]; then
        focused=$(evaluate "$search_page" \
          "document.hasFocus() && document.activeElement === document.getElementById('search')")
        [ "$focused" = "true" ] && return 0
      fi
    fi
    sleep 0.2
  done
  report "quick ask ($name): expected the Search window at $want with its field focused; saw '${seen:-no window}', focused '${focused}'"
  return 1
}

search_hidden() {
  for _ in $(seq 1 100); do
    [ -z "$(xdotool search --onlyvisible --name '^Search$' 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  report "quick ask: the Search window is still shown after $1"
  return 1
}

# Right monitor: x = 1280 + (1024 − 600) / 2, y = 100 + 768 − 102 − 20.
xdotool mousemove 1700 400 key ctrl+l
search_window_at "pointer on the right monitor" 1492 746 || exit 1
xdotool key Escape
search_hidden "Escape" || exit 1

# Left monitor, second use of the kept window: x = (1280 − 600) / 2, y = 800 − 102 − 20.
xdotool mousemove 300 300 key ctrl+l
search_window_at "pointer on the left monitor" 340 678 || exit 1

# Enter hands the question to the main web view: it loads the web application with a one-time code, which the page
# redeems for the question through window.ZelvoQuickAsk.
question='What is two plus two?'
xdotool type --delay 10 "$question"
xdotool key Return
search_hidden "asking" || exit 1
nonce=""
for _ in $(seq 1 100); do
  nonce=$(sed -n 's/^127\.0\.0\.1:[0-9]*\/?quickask=\([A-Za-z0-9_-]\{22\}\)$/\1/p' "$home/requests" | tail -n 1)
  [ -n "$nonce" ] && break
  sleep 0.2
done
[ -n "$nonce" ] || { report "quick ask: the web application was not loaded with a code"; cat "$home/requests"; exit 1; }
asked="$web_app/?quickask=$nonce"
# The inspector returns what an expression gives at once: the answer is kept in the page and looked for.
started=""
for _ in $(seq 1 50); do
  started=$(evaluate "$asked" "document.readyState === 'complete' && (window.ZelvoQuickAsk.take('$nonce')
    .then((query) => { window.__taken = JSON.stringify(query); }, (error) => { window.__taken = String(error); }), true)")
  [ "$started" = "true" ] && break
  sleep 0.2
done
taken=""
for _ in $(seq 1 50); do
  taken=$(evaluate "$asked" "window.__taken || ''")
  [ -n "$taken" ] && [ "$taken" != '""' ] && break
  sleep 0.2
done
[ "$taken" = '"\"What is two plus two?\""' ] || report "quick ask: the web application redeemed ${taken:-nothing}, expected the question"

[ $status -eq 0 ] && echo "quick ask: shown on the monitor under the pointer (right, then left), 600×102 at the bottom centre, field focused; the question reached the web application"
exit $status
