#!/usr/bin/env bash
# The skills bridge script in the real program under the test's X display: the main web view (showing the
# sign-in page) has window.ZelvoSkillRuntime; with nobody signed in a call is refused before anything is sent; with
# an account reported by the account-identity resolver the call reaches the program's "skill_cache_retain", whose
# refusal (no account is active, so the cache has no owner) comes back to the page unchanged. The page is driven
# through WebKitGTK's own remote inspector (page_eval.py, program_session.sh).
# Usage: skills_bridge.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)>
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

expect() {
  local what=$1 expression=$2 expected=$3 got
  got=$(evaluate "$expression")
  [ "$got" = "$expected" ] || report "$what: expected $expected, got ${got:-nothing}"
}
# A member call's outcome: "ok", or the rejection's message.
expect_outcome() {
  local what=$1 call=$2 expected=$3 got
  got=$(settle "$call" 30 | jq -c 'if has("error") then .error else "ok" end')
  [ "$got" = "$expected" ] || report "$what: expected $expected, got ${got:-nothing}"
}

if ! wait_for_output '\[Zelvo account\] no account, from signal: none'; then
  report "the sign-in page did not run its scripts"
else
  expect "the object" 'window.ZelvoSkillRuntime && window.ZelvoSkillRuntime.protocolVersion' '1'
  expect_outcome "nobody signed in" "window.ZelvoSkillRuntime.retain({ skills: [] })" \
    '"Skill execution requires a signed-in account"'
  expect_outcome "the program's refusal" \
    "(window.__zelvoAccountIdentity = { resolve: () => ({ userId: 'user-1' }) }, window.ZelvoSkillRuntime.retain({ skills: [] }))" \
    '"Skill cache account does not match the active account"'
fi

stop_program
[ $status -eq 0 ] && echo "main web view: ZelvoSkillRuntime present, its calls reach the program"
exit $status
