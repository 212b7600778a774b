#!/usr/bin/env bash
# Links of the web application in the real program under the test's X display: the version global is in the top
# frame and absent in a frame; a frame of another origin loads (frames are not governed); a click on a link to
# another site brings up "Open link in your browser?", and "Open" (Enter) hands the exact URL to the user's
# default browser, here a fake one registered as the http handler in the test's own XDG folders.
# Usage: link_prompt.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)> <output folder>
set -u
program=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
: "${DISPLAY:?needs an X display (run under xvfb-run)}"

home=$(mktemp -d)
mkdir -p "$home/run" "$home/data/applications" "$home/config" "$home/bin" && chmod 700 "$home/run"
link='http://outside.test/a/b?q=1&r=%C3%A9'
cat >"$home/bin/fake-browser" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>"$home/opened"
SCRIPT
chmod +x "$home/bin/fake-browser"
cat >"$home/data/applications/fake-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=$home/bin/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n' \
  >"$home/config/mimeapps.list"

python3 "$here/web_app.py" "$home/requests" >"$home/port" &
web_app_pid=$!
for _ in $(seq 1 50); do [ -s "$home/port" ] && break; sleep 0.1; done
web_app="http://127.0.0.1:$(cat "$home/port")"
inspector=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
trap 'kill "$web_app_pid" "$pid" 2>/dev/null; rm -rf "$home"' EXIT

env -u ZELVO_E2E_TESTING -u LOCALAPPDATA -u BROWSER -u XDG_CURRENT_DESKTOP ZELVO_TEST_WEB_APP="$web_app" \
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" HOME="$home" XDG_CONFIG_HOME="$home/config" \
  XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$program" >"$home/stdout.log" 2>"$home/stderr.log" &
pid=$!

status=0
report() {
  echo "$1"
  echo "--- stdout"; tail -n 20 "$home/stdout.log"; echo "--- stderr"; tail -n 20 "$home/stderr.log"
  status=1
}
evaluate() { python3 "$here/page_eval.py" "$inspector" "$web_app/" "$1" 2>>"$home/stderr.log"; }

# Waits (a safety limit, not a measure of speed) for the web application with its frames.
ready=""
for _ in $(seq 1 150); do
  ready=$(evaluate "document.readyState === 'complete' && !!document.getElementById('inner').contentDocument.body")
  [ "$ready" = "true" ] && break
  sleep 0.2
done
[ "$ready" = "true" ] || { report "links: the web application did not load"; exit 1; }

[ "$(evaluate 'typeof window.zelvoDesktopVersion')" = '"string"' ] || report "links: no version global in the top frame"
[ "$(evaluate "typeof document.getElementById('inner').contentWindow.zelvoDesktopVersion")" = '"undefined"' ] \
  || report "links: the version global reached a frame"
grep -q "^localhost:.*/frame$" "$home/requests" || report "links: the other origin's frame was not loaded"
[ "$(evaluate 'location.href')" = "\"$web_app/\"" ] || report "links: the main web view left the web application"

window=$(xdotool search --onlyvisible --name '^Zelvo: Your Private AI Assistant$' | head -n 1)
title='^Open link in your browser\?$'
dialog=""
for _ in $(seq 1 3); do
  xdotool mousemove --window "$window" 200 100 click 1
  for _ in $(seq 1 25); do
    dialog=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1)
    [ -n "$dialog" ] && break 2
    sleep 0.2
  done
done
if [ -z "$dialog" ]; then
  report "links: no link prompt after the click"
  exit 1
fi
import -window "$dialog" "$out/link-prompt.png" 2>/dev/null
for _ in $(seq 1 3); do
  xdotool windowfocus --sync "$dialog" && xdotool key Return
  for _ in $(seq 1 25); do
    [ -s "$home/opened" ] && break 2
    sleep 0.2
  done
done
opened=$(cat "$home/opened" 2>/dev/null)
[ "$opened" = "$link" ] || report "links: the browser received '$opened', expected '$link'"
grep -q "outside.test" "$home/requests" && report "links: the outside link reached a server"

[ $status -eq 0 ] && echo "links: prompt shown, browser got $opened; frames not governed; $out/link-prompt.png"
exit $status
