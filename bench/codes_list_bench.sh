#!/usr/bin/env bash
# The codes screen with a large vault against a small one, on a private X server, session bus and
# accessibility bus (the codes-window harness: the real window, worker and accessibility bridge, OpenGL on
# llvmpipe):
#  1. the GUI thread's CPU while the window sits idle on the codes screen, with the keyboard focus (a frame
#     every 33 ms) and without it (a frame a second), at SMALL entries and at LARGE entries, and their ratio;
#  2. at SMALL and at LARGE entries, the time an AT-SPI client (tests/support/atspi_driver.py, its start
#     included) takes to walk the window's whole accessibility tree, and how many nodes it holds; the walk
#     at SMALL shows what the client's own start costs on this machine.
# Usage: bench/codes_list_bench.sh [build directory, default build/release] [seconds of each idle sample,
#        default 20]   Environment: SMALL (default 20), LARGE (default 30000), HARNESS (another harness
#        binary to measure, e.g. one built from an older commit), WALK_LIMIT (seconds the walk may take,
#        default 120)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-20}"
small="${SMALL:-20}"
large="${LARGE:-30000}"
harness="${HARNESS:-$build/tests/ui/brenlow_codes_window}"
walk_limit="${WALK_LIMIT:-120}"
driver="$root/tests/support/atspi_driver.py"
for f in "$harness" "$build/tests/support/brenlow_test_window"; do
  [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done

. "$root/bench/lib/desktop.sh"
desktop_xvfb 1024x900x24
desktop_session_bus
desktop_accessibility
echo "Xvfb $DISPLAY, private session and accessibility buses; load $(cut -d' ' -f1-3 /proc/loadavg)"

# Nanoseconds on a CPU of the process's first thread, the one that runs the window (the scheduler's own
# count: an unfocused window draws a frame a second, and its CPU over a sample is a few clock ticks, too
# coarse to compare two sizes by).
gui_ns() { awk '{print $1}' "/proc/$1/task/$1/schedstat"; }
# No window has the keyboard.
unfocus() {
  /usr/bin/python3 -c 'import ctypes; x = ctypes.CDLL("libX11.so.6"); x.XOpenDisplay.restype = ctypes.c_void_p
d = x.XOpenDisplay(None); x.XSetInputFocus(ctypes.c_void_p(d), 0, 0, 0); x.XSync(ctypes.c_void_p(d), 0)'
}
# The GUI thread's share of a core over the sample, in percent.
sample() {  # $1: pid
  local a b
  a=$(gui_ns "$1")
  sleep "$seconds"
  b=$(gui_ns "$1")
  awk -v d=$((b - a)) -v s="$seconds" 'BEGIN { printf "%.3f", 100 * d / 1e9 / s }'
}

declare -A cpu
run() {  # $1: number of entries
  local started=$SECONDS
  "$harness" --entries "$1" --backend-seconds 3600 >"$work/harness" 2>/dev/null &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 3000); do grep -q ready "$work/harness" && break; sleep 0.1; done
  grep -q ready "$work/harness" || { echo "the harness with $1 entries did not get ready" >&2; exit 1; }
  echo "$1 entries: ready after $((SECONDS - started)) s"
  local window
  window=$(desktop_window "$pid")
  desktop_focus "$window"
  sleep 3
  cpu[$1,focused]=$(sample "$pid")
  unfocus
  sleep 3
  cpu[$1,unfocused]=$(sample "$pid")
  printf "  GUI thread idle, focused   %7s %% of a core\n" "${cpu[$1,focused]}"
  printf "  GUI thread idle, unfocused %7s %% of a core\n" "${cpu[$1,unfocused]}"
  local t0 t1 nodes
  t0=$(date +%s.%N)
  nodes=$(/usr/bin/python3 "$driver" tree --wait "$walk_limit" 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys; v = json.load(sys.stdin); print(len(v) if isinstance(v, list) else "")' \
      2>/dev/null || true)
  t1=$(date +%s.%N)
  if [ -n "$nodes" ]; then
    awk -v a="$t0" -v b="$t1" -v n="$nodes" 'BEGIN { printf "  accessibility tree walked in %.2f s, %s nodes (target under 1 s)\n", b - a, n }'
  else
    echo "  accessibility tree not walked within $walk_limit s (target under 1 s)"
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
}
run "$small"
run "$large"
for what in focused unfocused; do
  awk -v a="${cpu[$small,$what]}" -v b="${cpu[$large,$what]}" -v w="$what" -v s="$small" -v l="$large" \
    'BEGIN { printf "%s: %s entries cost %.2fx the GUI thread CPU of %s entries (target at most 1.5x)\n", w, l, (a > 0 ? b / a : 0), s }'
done
