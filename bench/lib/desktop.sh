# A private desktop for one benchmark run, sourced by the window benchmarks: a temporary directory and
# every process started through it, stopped by pid when the script exits.
#   work                      the temporary directory (removed at exit)
#   pids+=(PID)               a process of the script's own, stopped at exit
#   desktop_xvfb [SCREEN]     an X server on a free display; exports DISPLAY (and unsets WAYLAND_DISPLAY)
#   desktop_session_bus       a session bus; exports DBUS_SESSION_BUS_ADDRESS
#   desktop_accessibility     the accessibility bus on that session bus, for the window's bridge
#   desktop_keyring           an unlocked keyring on that session bus
#   desktop_window PID        the id of the window of process PID once it shows, found by what it carries
#                             (needs $build, the build directory, with brenlow_test_window)
#   desktop_focus ID          gives that window the keyboard and returns once it has it
work="$(mktemp -d)"
pids=()
desktop_cleanup() {
  # The newest first: the programs go before the servers they use.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap desktop_cleanup EXIT

desktop_xvfb() {
  mkfifo "$work/display"
  # Without key repeat: a key held across a stall must not arrive as several presses.
  Xvfb -displayfd 5 -screen 0 "${1:-640x800x24}" -nolisten tcp -noreset -r 5>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  local display
  read -r display <"$work/display"
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
}

desktop_session_bus() {
  dbus-daemon --session --nofork --print-address=5 5>"$work/bus" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")"
  export DBUS_SESSION_BUS_ADDRESS
}

desktop_accessibility() {
  unset AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
}

desktop_keyring() {
  printf 'pw' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  pids+=($!)
}

desktop_window() {
  "$build/tests/support/brenlow_test_window" find --pid "$1" --shown
}

desktop_focus() {
  "$build/tests/support/brenlow_test_window" focus "$1"
}
