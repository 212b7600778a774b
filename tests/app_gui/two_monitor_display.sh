# Sourced: start_two_monitor_display starts an X server of the test's own with two monitors side by side and
# exports its DISPLAY:
#   left  1280×800 at (0, 0)      (the primary one)
#   right 1024×768 at (1280, 100)
# Xvfb cannot serve this: it has a single RandR output, and GTK lists only monitors that carry an output (monitors
# made with `xrandr --setmonitor … none` are skipped). Xorg with the dummy video driver has sixteen virtual outputs,
# two of which xrandr switches on here. Sets display_pid; the caller's EXIT trap kills that process.
# Returns 77 when this machine cannot start such a server at all (Xorg needs root and a virtual console), 1 when
# the server started but the monitors are not as asked.
start_two_monitor_display() {
  local dir=$1 number=""
  mkdir -p "$dir/xorg.conf.d"
  # No input devices of the machine's own: the tests type and move the pointer through XTest.
  cat >"$dir/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2304 900
  EndSubSection
EndSection
CONF
  Xorg -displayfd 3 -config "$dir/xorg.conf" -configdir "$dir/xorg.conf.d" -noreset -nolisten tcp \
    -logfile "$dir/xorg.log" 3>"$dir/display" >/dev/null 2>&1 &
  display_pid=$!
  # A safety limit for the server's start, not a measure of speed.
  for _ in $(seq 1 100); do
    number=$(tr -d '\n' <"$dir/display")
    [ -n "$number" ] && break
    kill -0 "$display_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$number" ]; then
    echo "two monitors: Xorg with the dummy driver did not start (xserver-xorg-video-dummy installed?)"
    tail -n 20 "$dir/xorg.log" 2>/dev/null
    return 77
  fi
  export DISPLAY=":$number"
  xrandr --newmode zelvo-1280x800 83.50 1280 1352 1480 1680 800 803 809 831 -hsync +vsync &&
    xrandr --addmode DUMMY0 zelvo-1280x800 && xrandr --addmode DUMMY1 1024x768 &&
    xrandr --output DUMMY0 --mode zelvo-1280x800 --pos 0x0 --primary \
      --output DUMMY1 --mode 1024x768 --pos 1280x100 || {
    echo "two monitors: xrandr could not set up the outputs"
    return 1
  }
  local monitors
  monitors=$(xrandr --listmonitors)
  if ! grep -q 'DUMMY0 1280/[0-9]*x800/[0-9]*+0+0' <<<"$monitors" ||
    ! grep -q 'DUMMY1 1024/[0-9]*x768/[0-9]*+1280+100' <<<"$monitors"; then
    echo "two monitors: unexpected layout"
    echo "$monitors"
    return 1
  fi
}
