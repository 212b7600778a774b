#!/usr/bin/env bash
# The sign-in page of the web application replaces itself with the signed-in application at once, while the
# bridges of the sign-in document are still setting themselves up. In the real program under the test's X display,
# twenty such redirects (redirect_web_app.py): in each, one page event must reach the signed-in document's
# connectors bridge once, so it is relayed as one DOM event, not one per document the bridge ran in.
# Usage: events_after_redirect.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)>
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$1
rounds=20

# shellcheck source=program_session.sh
source "$here/program_session.sh"
make_home
web_app_pid=""
trap 'stop_program; kill $web_app_pid 2>/dev/null; rm -rf "$home"' EXIT

start_web_app redirect_web_app.py redirect-user "$rounds" || { echo "the web application did not start"; exit 1; }
page="$web_app/u/0/"
start_program "$program" ZELVO_TEST_WEB_APP="$web_app"

got=""
for _ in $(seq 1 240); do # a safety limit, not a measure of speed
  got=$(evaluate 'window.rounds === undefined ? null : window.rounds')
  [ -n "$got" ] && [ "$got" != null ] && break
  sleep 0.5
done
if [ -z "$got" ] || [ "$got" = null ]; then
  report "the rounds did not end"
elif ! jq -e --argjson n "$rounds" 'length == $n and all(. == "1/1")' >/dev/null <<<"$got"; then
  report "each round's event must be relayed once and heard once (relayed/heard): $(jq -c . <<<"$got")"
fi
exit $status
