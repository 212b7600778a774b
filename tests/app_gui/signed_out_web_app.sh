# Sourced by the program scripts that run the test harness (tests/app_gui/desktop_harness.cpp): starts the web
# application of a signed-out user (signed_out_web_app.py), which sends the program back to its sign-in page, and
# exports its address as ZELVO_TEST_WEB_APP. Sets web_app_pid; the caller's EXIT trap kills that process.
start_signed_out_web_app() {
  local port_file
  port_file=$(mktemp)
  python3 "$(dirname "${BASH_SOURCE[0]}")/signed_out_web_app.py" >"$port_file" &
  web_app_pid=$!
  for _ in $(seq 1 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  export ZELVO_TEST_WEB_APP="http://127.0.0.1:$(cat "$port_file")"
  rm -f "$port_file"
}
