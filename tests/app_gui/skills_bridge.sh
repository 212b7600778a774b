#!/usr/bin/env bash
# The skills bridge script in the real program under the test's X display: the main web view (showing the
# sign-in page) has window.ZelvoSkillRuntime; with nobody signed in a call is refused before anything is sent; with
# an account reported by the account-identity resolver the call reaches the program's "skill_cache_retain", whose
# refusal (no account is active, so the cache has no owner) comes back to the page unchanged. The page is driven
# through WebKitGTK's own remote inspector (page_eval.py).
# Usage: skills_bridge.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)>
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

env -u ZELVO_E2E_TESTING -u LOCALAPPDATA WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" HOME="$home" \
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
expect() {
  local what=$1 expression=$2 expected=$3 got
  got=$(evaluate "$expression")
  [ "$got" = "$expected" ] || report "$what: expected $expected, got ${got:-nothing}"
}
# Starts a member call whose outcome ("ok" or the rejection's message) lands in window.__skillOutcome (the
# inspector's evaluation does not wait for promises), then waits for it (a safety limit, not a measure of speed).
expect_outcome() {
  local what=$1 call=$2 expected=$3 got="" until=$((SECONDS + 30))
  evaluate "(window.__skillOutcome = undefined, $call.then(() => { window.__skillOutcome = 'ok'; },
    (e) => { window.__skillOutcome = String(e instanceof Error ? e.message : e); }), true)" >/dev/null
  while [ $SECONDS -lt $until ]; do
    got=$(evaluate 'window.__skillOutcome === undefined ? null : window.__skillOutcome')
    [ -n "$got" ] && [ "$got" != null ] && break
    sleep 0.2
  done
  [ "$got" = "$expected" ] || report "$what: expected $expected, got ${got:-nothing}"
}

ready=1
for _ in $(seq 1 150); do
  if grep -q '\[Zelvo account\] no account, from signal: none' "$home/stdout.log"; then ready=0; break; fi
  sleep 0.2
done
if [ $ready -ne 0 ]; then
  report "the sign-in page did not run its scripts"
else
  expect "the object" 'window.ZelvoSkillRuntime && window.ZelvoSkillRuntime.protocolVersion' '1'
  expect_outcome "nobody signed in" "window.ZelvoSkillRuntime.retain({ skills: [] })" \
    '"Skill execution requires a signed-in account"'
  expect_outcome "the program's refusal" \
    "(window.__zelvoAccountIdentity = { resolve: () => ({ userId: 'user-1' }) }, window.ZelvoSkillRuntime.retain({ skills: [] }))" \
    '"Skill cache account does not match the active account"'
fi

kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ $status -eq 0 ] && echo "main web view: ZelvoSkillRuntime present, its calls reach the program"
exit $status
