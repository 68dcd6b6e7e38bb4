#!/usr/bin/env bash
# GUI benchmark under a private X server: start-up times, resident memory and idle CPU of the window,
# and the CPU of the window loop while a toast shows.
# Usage: bench/gui_bench.sh [build directory, default build/release] [idle seconds, default 30]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
idle="${2:-30}"
for f in "$build/brenlow" "$build/bench/bench_app_gui_probe" "$build/bench/bench_app_toast_cpu"; do
  [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done

fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 5 -screen 0 640x800x24 -nolisten tcp 5>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$fifo"' EXIT
read -r display < "$fifo"
echo "Xvfb on :$display (pid $xvfb_pid); renderer: Vulkan (lavapipe) unless VK_ICD_FILENAMES says otherwise"
DISPLAY=":$display" "$build/bench/bench_app_gui_probe" "$build/brenlow" "$idle"
DISPLAY=":$display" "$build/bench/bench_app_toast_cpu"
