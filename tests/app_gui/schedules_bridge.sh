#!/usr/bin/env bash
# The schedules bridge script in the real program under the test's X display: the main web view's top document has
# window.ZelvoSchedules, and its connect reaches the program's coordinator through the real page interface (with
# no account signed in, the coordinator's answer is "no account is signed in"). The page is driven through WebKitGTK's
# own remote inspector (page_eval.py, program_session.sh).
# Usage: schedules_bridge.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)>
set -u
program=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${DISPLAY:?needs an X display (run under xvfb-run)}"
# shellcheck source=signed_out_web_app.sh
source "$here/signed_out_web_app.sh"
# shellcheck source=program_session.sh
source "$here/program_session.sh"
start_signed_out_web_app
make_home
trap 'stop_program; rm -rf "$home"; kill "$web_app_pid" 2>/dev/null' EXIT
page=zelvo://localhost/login.html
start_program "$program"

if ! wait_for_output '\[Zelvo account\] no account, from signal: none'; then
  report "the main web view did not run its bridge scripts"
else
  methods=$(evaluate "Object.keys(window.ZelvoSchedules || {}).join(',')")
  expected='"connect,replaceSchedules,runNow,getPendingRuns,getUnsettledRuns,reportRunStatus,onWorkAvailable"'
  [ "$methods" = "$expected" ] || report "window.ZelvoSchedules: expected $expected, saw ${methods:-nothing}"
  answer=$(settle "window.ZelvoSchedules.connect({ accountId: 'acct-gui', protocolVersion: 1 })" 10)
  [ "$answer" = '{"error":"no account is signed in"}' ] \
    || report "connect: expected the coordinator's answer, saw ${answer:-nothing}"
fi

stop_program
[ $status -eq 0 ] && echo "main web view: window.ZelvoSchedules is there and its connect reaches the coordinator"
exit $status
