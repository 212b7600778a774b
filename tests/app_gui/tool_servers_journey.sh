#!/usr/bin/env bash
# A new user's way through tool servers in the real program under the test's X display, with the secret store for
# real. The test's own web application (journey_web_app.py) signs in the way the hosted one does, so the
# account-identity bridge reports the account; its page then adds a local server (server-everything over stdio) and
# an OAuth server (tests/peers/oauth_mcp_server.mjs) with "save_mcp_server", connects both through ZelvoConnectors
# (the OAuth sign-in goes through the program's `xdg-open`, here a fake browser on PATH that follows the URL into
# the program's loopback listener), lists their tools, calls echo on each as the web application's model would,
# renames the OAuth server (it stays signed in), and removes both: nothing is left in the list, the registry, the
# bridge's tool list, the secret store, the tool cache or the connector state. Tool approvals are answered by the
# page through the bridge; the "added" and "removed" telemetry of the two commands is checked.
# The page is driven through WebKitGTK's own remote inspector (page_eval.py, program_session.sh).
#
# Runs itself again under support/with-keyring.sh (a D-Bus session whose Secret Service is a keyring of its own),
# which clears DISPLAY: the display travels in ZV_JOURNEY_DISPLAY.
# Usage: tool_servers_journey.sh <zelvo-desktop test harness (tests/app_gui/desktop_harness.cpp)> <node> <tests folder>
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${ZV_JOURNEY_DISPLAY:-}" ]; then
  : "${DISPLAY:?needs an X display (run under xvfb-run)}"
  exec env ZV_JOURNEY_DISPLAY="$DISPLAY" sh "$here/../support/with-keyring.sh" bash "$0" "$@"
fi
export DISPLAY=$ZV_JOURNEY_DISPLAY
program=$1
node=$2
tests=$3
account=journey-user
busy='A connection or configuration change is already in progress for this connector'

# shellcheck source=program_session.sh
source "$here/program_session.sh"
make_home
oauth_pid=""
web_app_pid=""
trap 'stop_program; kill $oauth_pid $web_app_pid 2>/dev/null; rm -rf "$home"' EXIT

# The OAuth tool server, and the user's browser: it records each URL the program opens and follows it, redirects
# included, as a browser would (the authorization page answers at once with a redirect to the program's listener).
"$node" "$tests/peers/oauth_mcp_server.mjs" >"$home/oauth.out" 2>"$home/oauth.err" &
oauth_pid=$!
cat >"$home/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>"$home/opened"
exec curl -sS -L -o /dev/null --max-time 30 "\$1" 2>>"$home/browser.log"
SCRIPT
chmod +x "$home/bin/xdg-open"

start_web_app journey_web_app.py "$account" || { echo "the web application did not start"; exit 1; }
for _ in $(seq 1 100); do
  grep -q '^listening ' "$home/oauth.out" && break
  sleep 0.1
done
grep -q '^listening ' "$home/oauth.out" || { echo "the OAuth server did not start: $(cat "$home/oauth.err")"; exit 1; }
oauth="http://127.0.0.1:$(sed -n 's/^listening //p' "$home/oauth.out")"
page="$web_app/u/0/"

start_program "$program" ZELVO_TEST_WEB_APP="$web_app" PATH="$home/bin:$PATH"

# check WHAT FILTER JSON: the jq filter holds for JSON; otherwise a failure is reported (with the start of JSON) and
# the function fails, so that a step the rest depends on can end the journey.
check() {
  jq -e "$2" >/dev/null 2>&1 <<<"$3" && return 0
  report "$1: $2 does not hold for ${3:0:800}"
  return 1
}
# settle_retried EXPRESSION: settle, retried while the connector's background warm-up (started when the account's
# connectors were built) still holds the connector's one operation, as a user would try again.
settle_retried() {
  local got attempt
  for attempt in $(seq 1 100); do
    got=$(settle "$1")
    [ "$(jq -r '.error // empty' <<<"$got" 2>/dev/null)" = "$busy" ] || break
    sleep 0.1
  done
  printf '%s\n' "$got"
}
# A command of the page interface, as the web application calls it.
invoke() { settle_retried "window.__ZELVO__.invoke('$1', $2)"; }
# A member of ZelvoConnectors.
bridge() { settle_retried "window.ZelvoConnectors.$1"; }
# The model's tool call of TOOL with the argument object ARGS, run by the web application through the bridge; prints
# the tool message's content.
model_call() {
  settle "window.ZelvoConnectors.executeToolCall({ id: 'call-1', type: 'function',
    function: { name: '$1', arguments: JSON.stringify($2) } })" | jq -c '.ok // .'
}
registry() { invoke get_tool_registry '{}'; }
# wait_for_page WHAT EXPRESSION EXPECTED: waits (a safety limit, not a measure of speed) until the expression's
# value, as compact JSON, is EXPECTED.
wait_for_page() {
  local got="" _
  for _ in $(seq 1 150); do
    got=$(evaluate "$2" | jq -c . 2>/dev/null)
    [ "$got" = "$3" ] && return 0
    sleep 0.2
  done
  report "$1: expected $3, saw ${got:-nothing}"
}
# The tool-server tools the bridge offers the web application's model now, as it keeps them up to date itself.
offered='window.ZelvoConnectors.getAvailableTools().map((tool) => tool.name).filter((name) => name.startsWith("mcp-"))
  .filter((name) => name.endsWith("__echo")).sort()'

# Every file of the secret store below the program's data folder, and the account's files below its configuration.
secret_files() { find "$home/data" -type f -path '*/secrets/*' 2>/dev/null; }
secret_file() { secret_files | grep "/$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)\$"; }
account_dir() { find "$home/config" -type d -path "*/accounts/$account" 2>/dev/null | head -n 1; }

journey() {
  # Sign-in: the page stores its session and goes to its signed-in address; the bridge reports the account.
  local signed_in="" _
  for _ in $(seq 1 150); do
    signed_in=$(settle "window.__ZELVO__.invoke('is_account_signed_in', {})" 5)
    [ "$signed_in" = '{"ok":true}' ] && break
    sleep 0.2
  done
  if [ "$signed_in" != '{"ok":true}' ]; then
    report "sign-in: the account was not reported (${signed_in:-no page})"
    return
  fi

  # 1–2. Both servers are added.
  local everything="{ id: 'everything', display_name: 'Everything', transport: 'stdio', command: '$node',
    args: ['$tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js', 'stdio'], env: {},
    secret_env: [] }"
  local remote="{ id: 'remote', display_name: 'Remote', transport: 'http', url: '$oauth/mcp',
    auth: { type: 'oauth' }, request_headers: {} }"
  check "save of the local server" '. == {"ok": null}' "$(invoke save_mcp_server "{ server: $everything }")" || return
  check "save of the OAuth server" '. == {"ok": null}' "$(invoke save_mcp_server "{ server: $remote }")" || return
  check "the list after both saves" \
    '[.ok[] | [.id, .display_name, .transport]]
       == [["everything", "Everything", "stdio"], ["remote", "Remote", "http"]]' \
    "$(invoke list_mcp_servers '{}')"

  # 3. Connected through the bridge: the local server starts; the OAuth server sends the user to the browser.
  check "connect of the local server" '. == {"ok": null}' "$(bridge "connectConnector('mcp-everything')")" || return
  check "connect of the OAuth server" '. == {"ok": null}' "$(bridge "connectConnector('mcp-remote')")" || return
  local opened
  opened=$(cat "$home/opened" 2>/dev/null)
  [ "$(wc -l <<<"$opened")" = 1 ] && [[ $opened == "$oauth/authorize?"*redirect_uri=http%3A%2F%2F127.0.0.1%3A* ]] \
    || report "the browser: expected one authorization URL of the OAuth server, saw ${opened:-nothing}"

  # The tokens are stored, encrypted: the access token the server saw is in no file of the program.
  local record token
  record=$(secret_file mcp-remote)
  [ -n "$record" ] || report "the OAuth sign-in: no stored credentials"
  [ -n "$(secret_file mcp-remote:binding)" ] || report "the OAuth sign-in: no binding stored"
  token=$(curl -sS "$oauth/log" \
    | jq -r '[.[] | .mcp // empty | select(startswith("Bearer ")) | ltrimstr("Bearer ")] | last // empty')
  [ -n "$token" ] || report "the OAuth server saw no bearer token"
  if [ -n "$token" ] && grep -rlF -- "$token" "$home/config" "$home/data" >/dev/null 2>&1; then
    report "the access token is stored in clear"
  fi
  if [ -n "$record" ] && grep -q -e access_token -e refresh_token "$record"; then
    report "the stored credentials are not encrypted"
  fi

  # Their tools, as the registry and the bridge list them.
  check "the registry after connecting" \
    '[.ok[] | select(.id | startswith("mcp-"))
        | {id, status: .status.state, echo: ([.tools[].name] | index("echo") != null)}]
       == [{"id": "mcp-everything", "status": "ready", "echo": true},
           {"id": "mcp-remote", "status": "ready", "echo": true}]' \
    "$(registry)"
  wait_for_page "the bridge's tools after connecting" "$offered" '["mcp-everything__echo","mcp-remote__echo"]'

  # Each server's echo, called as the web application's model would.
  check "echo on the local server" '.fileTransfer.content[0].text == "Echo: hello from the page"' \
    "$(model_call mcp-everything__echo "{ message: 'hello from the page' }")"
  check "echo on the OAuth server" '.fileTransfer.content[0].text == "Echo: signed in"' \
    "$(model_call mcp-remote__echo "{ message: 'signed in' }")"
  check "the approvals the page answered" 'all(startswith("mcp-everything/echo#") or startswith("mcp-remote/echo#"))' \
    "$(evaluate 'window.journeyApprovals')"
  echo "approvals answered by the page: $(evaluate 'window.journeyApprovals' | jq -c .)"

  # 4. A new display name keeps the sign-in: still ready, still callable, no second trip to the browser.
  check "the connector telemetry after the saves" '. == ["added/mcp", "added/mcp"]' \
    "$(evaluate 'window.journeyTelemetry')"
  check "rename of the OAuth server" '. == {"ok": null}' \
    "$(invoke save_mcp_server "{ server: Object.assign($remote, { display_name: 'Remote, renamed' }) }")"
  check "the list after the rename" '[.ok[] | .display_name] == ["Everything", "Remote, renamed"]' \
    "$(invoke list_mcp_servers '{}')"
  [ -n "$(secret_file mcp-remote)" ] || report "the rename dropped the stored sign-in"
  check "the renamed server's status" \
    '[.ok[] | select(.id == "mcp-remote") | [.display_name, .status.state]] == [["Remote, renamed", "ready"]]' \
    "$(registry)"
  check "echo after the rename" '.fileTransfer.content[0].text == "Echo: still signed in"' \
    "$(model_call mcp-remote__echo "{ message: 'still signed in' }")"
  [ "$(wc -l <"$home/opened")" = 1 ] || report "the rename sent the user to the browser again"

  # Removal leaves nothing: the list, the registry, the secrets, the tool cache and the connector state.
  local dir
  dir=$(account_dir)
  [ -f "$dir/mcp_tools/everything.json" ] && [ -f "$dir/mcp_tools/remote.json" ] \
    || report "the tool cache: expected a file per server in ${dir:-no account folder}/mcp_tools"
  check "the connector state before removal" \
    '.succeeded_once | index("mcp-everything") != null and index("mcp-remote") != null' \
    "$(cat "$dir/connector_state.json" 2>/dev/null)"
  check "removal of the local server" '. == {"ok": null}' "$(invoke remove_mcp_server "{ serverId: 'everything' }")"
  check "removal of the OAuth server" '. == {"ok": null}' "$(invoke remove_mcp_server "{ serverId: 'remote' }")"
  check "the list after removal" '. == {"ok": []}' "$(invoke list_mcp_servers '{}')"
  check "the registry after removal" '[.ok[] | select(.id | startswith("mcp-"))] == []' "$(registry)"
  wait_for_page "the bridge's tools after removal" "$offered" '[]'
  wait_for_page "the connector telemetry" 'window.journeyTelemetry' \
    '["added/mcp","added/mcp","removed/mcp","removed/mcp"]'
  local left
  left=$(secret_files)
  [ -z "$left" ] || report "secrets left after removal: $left"
  [ ! -e "$dir/mcp_tools/everything.json" ] && [ ! -e "$dir/mcp_tools/remote.json" ] \
    || report "tool cache files left after removal: $(ls "$dir/mcp_tools")"
  # The local server had no credentials to forget, so its disconnect fails before it drops the server from
  # "succeeded_once"; that one entry stays, as the removal's contract says (saving the id again clears it).
  check "the connector state after removal" \
    '[.disabled_connectors[], (.tool_policies, .approved_tools, .always_allowed | keys[]), .succeeded_once[]]
       | map(select(startswith("mcp-"))) == ["mcp-everything"]' "$(cat "$dir/connector_state.json" 2>/dev/null)"
}

journey
stop_program
[ $status -eq 0 ] && echo "tool servers: a local and an OAuth server added, connected, called, renamed and removed"
exit $status
