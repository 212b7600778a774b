# Sourced by the program scripts that drive a page of the test harness (tests/app_gui/desktop_harness.cpp) through
# WebKitGTK's own remote inspector (page_eval.py). Gives:
#   make_home                     a home of the test's own in $home (run/ at 0700, config/, data/, bin/); an EXIT trap
#                                 of the caller removes it (stop_program first)
#   start_program PROGRAM [NAME=VALUE...]
#                                 starts PROGRAM in that home (made when missing), its XDG folders there, the inspector
#                                 on a free loopback port ($inspector_port), without the test-mode and theme variables,
#                                 with the extra variables given; output in $home/stdout.log and $home/stderr.log; sets
#                                 $pid
#   stop_program                  ends the program (by its pid) and waits for it
#   start_web_app SCRIPT [ARG...] starts a stand-in web application of this folder (a page_server.py script) with
#                                 the arguments; sets $web_app (its address) and $web_app_pid (the caller's EXIT trap
#                                 kills it); fails when it does not print its port
#   wait_for_output PATTERN       waits (a safety limit, not a measure of speed) for a line of the program's standard
#                                 output matching the grep pattern; fails when none comes
#   report TEXT                   records a failure ($status becomes 1); the first one shows the ends of the
#                                 program's output
#   evaluate EXPRESSION           the expression's value as JSON, in the page at $page
#   settle CALL [SECONDS]         starts CALL (an expression giving a value or a promise) in the page and prints its
#                                 outcome as compact JSON once it settles: {"ok": value} or {"error": text}; nothing
#                                 when it does not settle within the limit (default 60 s, a safety limit). The inspector's
#                                 evaluation does not wait for promises, so the outcome is kept in the page and
#                                 looked for.
program_session_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
status=0
home=""
pid=""

make_home() {
  home=$(mktemp -d)
  mkdir -p "$home/run" "$home/config" "$home/data" "$home/bin" && chmod 700 "$home/run"
}

start_program() {
  local program=$1
  shift
  [ -n "$home" ] || make_home
  inspector_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -u ZELVO_E2E_TESTING -u LOCALAPPDATA -u GTK_THEME WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector_port" \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$@" \
    "$program" >"$home/stdout.log" 2>"$home/stderr.log" &
  pid=$!
}

stop_program() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

start_web_app() {
  local script=$1 _
  shift
  [ -n "$home" ] || make_home
  python3 "$program_session_dir/$script" "$@" >"$home/web_app_port" &
  web_app_pid=$!
  for _ in $(seq 1 100); do # a safety limit, not a measure of speed
    [ -s "$home/web_app_port" ] && break
    sleep 0.1
  done
  [ -s "$home/web_app_port" ] || return 1
  web_app="http://127.0.0.1:$(cat "$home/web_app_port")"
}

wait_for_output() {
  local _
  for _ in $(seq 1 150); do
    grep -q -- "$1" "$home/stdout.log" && return 0
    sleep 0.2
  done
  return 1
}

report() {
  echo "$1"
  if [ $status -eq 0 ]; then
    echo "--- stdout"; tail -n 20 "$home/stdout.log"; echo "--- stderr"; tail -n 20 "$home/stderr.log"; echo "---"
  fi
  status=1
}

evaluate() { python3 "$program_session_dir/page_eval.py" "$inspector_port" "$page" "$1" 2>>"$home/stderr.log"; }

settle() {
  local call=$1 until=$((SECONDS + ${2:-60})) got
  evaluate "(window.__settled = undefined, Promise.resolve().then(() => $call).then(
      (value) => { window.__settled = { ok: value === undefined ? null : value }; },
      (e) => { window.__settled = { error: String(e instanceof Error ? e.message : e) }; }), true)" >/dev/null
  while [ $SECONDS -lt $until ]; do
    got=$(evaluate 'window.__settled === undefined ? null : window.__settled')
    if [ -n "$got" ] && [ "$got" != null ]; then
      jq -c . <<<"$got"
      return 0
    fi
    sleep 0.2
  done
}
