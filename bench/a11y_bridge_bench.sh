#!/usr/bin/env bash
# What the accessibility bridge costs when no screen reader runs, on a private X server, session bus and
# accessibility bus (at-spi-bus-launcher, as a desktop has):
#  1. bench_app_a11y_bridge_bench: the cost of handing over frames of 1,000 code rows (GUI thread and
#     the bridge's thread) and the memory of their tree;
#  2. the program started twice, once with the bridge off (NO_AT_BRIDGE=1) and once with it on: resident
#     memory and idle CPU of each, and the CPU of the bridge's own thread.
# Usage: bench/a11y_bridge_bench.sh [build directory, default build/release] [idle seconds, default 30]
#        [command to run instead of the program, e.g. a test harness that shows the codes screen]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
idle="${2:-30}"
shift $(( $# < 2 ? $# : 2 ))
command=("$@")
[ ${#command[@]} -gt 0 ] || command=("$build/brenlow")
[ -x "${command[0]}" ] || { echo "missing ${command[0]}: build the project first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 640x800x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
pids+=($!)
read -r display < "$work/display"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
dbus-daemon --session --nofork --print-address=5 5>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")"
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
sleep 1

ticks() { awk '{print $14+$15}' "$1" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)

run() {  # $1: on|off
  local data="$work/data-$1"; mkdir -p "$data"
  local env=(BRENLOW_DATA_DIR="$data")
  [ "$1" = off ] && env+=(NO_AT_BRIDGE=1)
  env "${env[@]}" "${command[@]}" >/dev/null 2>&1 &
  local pid=$!
  sleep 5
  xdotool mousemove 639 799 >/dev/null 2>&1 || true   # the pointer off the window: no keyboard focus
  sleep 1
  local rss pss thread=""
  rss=$(awk '/^VmRSS/{print $2}' /proc/$pid/status)
  pss=$(awk '/^Pss:/{print $2}' /proc/$pid/smaps_rollup)
  for t in /proc/$pid/task/*; do [ "$(cat "$t/comm")" = brenlow-a11y ] && thread="$t/stat"; done
  local a b ta=0 tb=0
  a=$(ticks /proc/$pid/stat); [ -n "$thread" ] && ta=$(ticks "$thread")
  sleep "$idle"
  b=$(ticks /proc/$pid/stat); [ -n "$thread" ] && tb=$(ticks "$thread")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v m="$1" -v r="$rss" -v p="$pss" -v a="$a" -v b="$b" -v ta="$ta" -v tb="$tb" -v s="$idle" -v hz="$hz" \
    -v has="${thread:+yes}" 'BEGIN{printf "bridge %-3s  rss %7d kB  pss %7d kB  idle cpu %6.3f %% of a core  bridge thread %s\n",
      m, r, p, 100*(b-a)/hz/s, has=="yes" ? sprintf("%.3f %%", 100*(tb-ta)/hz/s) : "none"}'
}

if [ -x "$build/bench/bench_app_a11y_bridge_bench" ]; then
  echo "== handing over frames of code rows"
  "$build/bench/bench_app_a11y_bridge_bench" 1000
fi

echo "== the program: Xvfb $DISPLAY, private session and accessibility buses, no screen reader; idle ${idle} s, window unfocused"
echo "command: ${command[*]}"
run off
run on
