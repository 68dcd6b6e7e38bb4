#!/usr/bin/env bash
# What the accessibility bridge costs, on a private X server, session bus and accessibility bus
# (at-spi-bus-launcher, as a desktop has):
#  1. bench_app_a11y_bridge_bench: handing over frames of 1,000 code rows (GUI thread and the bridge's
#     thread) and the memory of their tree, with no screen reader;
#  2. CPU time of one frame of the codes screen with 1,000 entries and a search of one letter (the
#     harness tests/ui/brenlow_codes_window, OpenGL on llvmpipe): bridge off (NO_AT_BRIDGE=1), bridge on
#     with no screen reader, and bridge on with a client listening to every kind of event;
#  3. the codes screen with 5 entries, window unfocused, idle: resident memory and CPU with the bridge off
#     and on, and the CPU of the bridge's own thread.
# Usage: bench/a11y_bridge_bench.sh [build directory, default build/release] [idle seconds, default 30]
#        [runs of each frame measurement, default 3 (the median is shown)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
idle="${2:-30}"
runs="${3:-3}"
harness="$build/tests/ui/brenlow_codes_window"
synthetic="$build/bench/bench_app_a11y_bridge_bench"
driver="$root/tests/support/atspi_driver.py"
for f in "$harness" "$synthetic"; do
  [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done

. "$root/bench/lib/desktop.sh"
desktop_xvfb
desktop_session_bus
desktop_accessibility
echo "Xvfb $DISPLAY, private session and accessibility buses; load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== 1. handing over frames of code rows (no screen reader)"
"$synthetic" 1000 2>/dev/null

echo "== 2. one frame of the codes screen, 1,000 entries, search \"a\" (median of $runs runs of 300 frames)"
frame_cpu() {  # $1: off|on|listen -> the median frame_cpu_ms
  local values=()
  for _ in $(seq "$runs"); do
    local listener=""
    if [ "$1" = listen ]; then
      /usr/bin/python3 "$driver" listen --wait 60 --timeout 600 \
        --events state-changed,property-change,children-changed,bounds-changed,text-changed,announcement \
        >"$work/events" 2>/dev/null &
      listener=$!
    fi
    local env=()
    [ "$1" = off ] && env+=(NO_AT_BRIDGE=1)
    local out
    out=$(env "${env[@]}" "$harness" --entries 1000 --search a --bench-frames 300 2>/dev/null | grep frame_cpu_ms || true)
    [ -n "$listener" ] && { kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; }
    values+=("$(echo "$out" | awk '{print $2}')")
  done
  printf '%s\n' "${values[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'
}
printf "bridge off                      %s ms CPU per frame\n" "$(frame_cpu off)"
printf "bridge on, no screen reader     %s ms CPU per frame\n" "$(frame_cpu on)"
printf "bridge on, a client listening   %s ms CPU per frame\n" "$(frame_cpu listen)"

echo "== 3. codes screen, 5 entries, window unfocused, idle ${idle} s"
ticks() { awk '{print $14+$15}' "$1" 2>/dev/null || echo 0; }
# No window has the keyboard (with no window manager the X server's initial focus follows the pointer).
unfocus() {
  /usr/bin/python3 -c 'import ctypes; x = ctypes.CDLL("libX11.so.6"); x.XOpenDisplay.restype = ctypes.c_void_p
d = x.XOpenDisplay(None); x.XSetInputFocus(ctypes.c_void_p(d), 0, 0, 0); x.XSync(ctypes.c_void_p(d), 0)'
}
hz=$(getconf CLK_TCK)
idle_run() {  # $1: on|off
  local env=()
  [ "$1" = off ] && env+=(NO_AT_BRIDGE=1)
  env "${env[@]}" "$harness" --entries 5 >"$work/harness" 2>/dev/null &
  local pid=$!
  for _ in $(seq 300); do grep -q ready "$work/harness" && break; sleep 0.1; done
  sleep 3
  unfocus
  sleep 2
  local rss pss thread=""
  rss=$(awk '/^VmRSS/{print $2}' /proc/$pid/status)
  pss=$(awk '/^Pss:/{print $2}' /proc/$pid/smaps_rollup)
  for t in /proc/$pid/task/*; do [ "$(cat "$t/comm")" = brenlow-a11y ] && thread="$t/schedstat"; done
  local a b ta=0 tb=0
  a=$(ticks /proc/$pid/stat); [ -n "$thread" ] && ta=$(awk '{print $1}' "$thread")
  sleep "$idle"
  b=$(ticks /proc/$pid/stat); [ -n "$thread" ] && tb=$(awk '{print $1}' "$thread")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v m="$1" -v r="$rss" -v p="$pss" -v a="$a" -v b="$b" -v ta="$ta" -v tb="$tb" -v s="$idle" -v hz="$hz" \
    -v has="${thread:+yes}" 'BEGIN{printf "bridge %-3s  rss %7d kB  pss %7d kB  idle cpu %6.3f %% of a core  bridge thread %s\n",
      m, r, p, 100*(b-a)/hz/s, has=="yes" ? sprintf("%.4f %%", 100*(tb-ta)/1e9/s) : "none"}'
}
idle_run off
idle_run on
