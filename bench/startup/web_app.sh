# shellcheck shell=bash
# Sourced by the scripts that start the product against the stand-in web application (bench/startup/web_app.py).
#
#   start_web_app WORK_DIR    starts the stand-in in the background, sets web_app_pid (set an EXIT trap that kills
#                             "${web_app_pid:-}" before calling) and web_app (its http://127.0.0.1:PORT), and waits up
#                             to 10 s for it to listen; exits the script if it does not.
start_web_app() {
  local work=$1 waited
  python3 "$(dirname "${BASH_SOURCE[0]}")/web_app.py" >"$work/web_app_port" &
  web_app_pid=$!
  for ((waited = 0; waited < 100; waited++)); do
    [ -s "$work/web_app_port" ] && break
    sleep 0.1
  done
  [ -s "$work/web_app_port" ] || { echo "the stand-in web application did not start" >&2; exit 1; }
  web_app=http://127.0.0.1:$(cat "$work/web_app_port")
}
