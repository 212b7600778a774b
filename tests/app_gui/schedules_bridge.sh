#!/usr/bin/env bash
# The schedules bridge script in the real program under the test's X display: the main web view's top document has
# window.ZelvoSchedules, and its connect reaches the program's coordinator through the real page interface (with
# no account signed in, the coordinator's answer is "no account is signed in"). The page is driven through WebKitGTK's
# own remote inspector (page_eval.py).
# Usage: schedules_bridge.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)>
set -u
program=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${DISPLAY:?needs an X display (run under xvfb-run)}"
# shellcheck source=signed_out_web_app.sh
source "$here/signed_out_web_app.sh"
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

ready=1
for _ in $(seq 1 150); do
  if grep -q '\[Zelvo account\] no account, from signal: none' "$home/stdout.log"; then ready=0; break; fi
  sleep 0.2
done
if [ $ready -ne 0 ]; then
  report "the main web view did not run its bridge scripts"
else
  methods=$(evaluate "Object.keys(window.ZelvoSchedules || {}).join(',')")
  expected='"connect,replaceSchedules,runNow,getPendingRuns,getUnsettledRuns,reportRunStatus,onWorkAvailable"'
  [ "$methods" = "$expected" ] || report "window.ZelvoSchedules: expected $expected, saw ${methods:-nothing}"
  # The inspector returns what an expression gives at once: the answer is kept in the page and looked for.
  evaluate "window.ZelvoSchedules.connect({ accountId: 'acct-gui', protocolVersion: 1 })
    .then((result) => { window.__answer = 'resolved ' + JSON.stringify(result); },
      (error) => { window.__answer = String(error); }); true" >/dev/null
  answer=""
  for _ in $(seq 1 50); do
    answer=$(evaluate "window.__answer || ''")
    [ -n "$answer" ] && [ "$answer" != '""' ] && break
    sleep 0.2
  done
  [ "$answer" = '"no account is signed in"' ] || report "connect: expected the coordinator's answer, saw ${answer:-nothing}"
fi

kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ $status -eq 0 ] && echo "main web view: window.ZelvoSchedules is there and its connect reaches the coordinator"
exit $status
