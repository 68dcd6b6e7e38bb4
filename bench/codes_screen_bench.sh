#!/usr/bin/env bash
# Figures of the codes screen on this machine, drawn by llvmpipe under Xvfb, with the real window signed in
# and unlocked (the codes-window harness of the GUI tests):
#   1. CPU time of one frame with 1,000 entries and a one-letter search (target under 2 ms);
#   2. idle CPU over 30 s with 5 entries, the window unfocused (target at most 0.2 % of a core) and focused.
# Usage: bench/codes_screen_bench.sh [build dir]   (build the target brenlow_codes_window first)
set -euo pipefail
build=${1:-build}
harness="$build/tests/ui/brenlow_codes_window"
window_tool="$build/tests/support/brenlow_test_window"
[ -x "$harness" ] && [ -x "$window_tool" ] || { echo "build brenlow_codes_window and brenlow_test_window first" >&2; exit 1; }
seconds=${IDLE_SECONDS:-30}

exec 3< <(Xvfb -displayfd 1 -screen 0 1024x800x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r xvfb_line <&3; xvfb_pid=${xvfb_line#pid }
read -r display_number <&3
export DISPLAY=":$display_number"
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT

echo "frame (1,000 entries, search \"a\", 300 frames, OpenGL on llvmpipe):"
"$harness" --entries 1000 --search a --bench-frames 300 | grep frame_cpu_ms || true

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
idle() {  # $1: focus or not
  local out; out=$(mktemp)
  "$harness" --entries 5 >"$out" &
  local pid=$!
  for _ in $(seq 1 200); do grep -q ready "$out" && break; sleep 0.1; done
  # Without a window manager the only window keeps the keyboard focus: give it to the root window for
  # the unfocused figure.
  if [ "$1" = focused ]; then
    "$window_tool" focus "$("$window_tool" find --pid "$pid" --shown)"
  else
    xdotool windowfocus "$(xwininfo -root | awk '/Window id:/ {print $4}')"
  fi
  sleep 3
  local t0; t0=$(cpu_ticks "$pid")
  sleep "$seconds"
  local t1; t1=$(cpu_ticks "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "$out"
  local hz; hz=$(getconf CLK_TCK)
  awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" -v what="$1" \
    'BEGIN { printf "idle %s: %.2f %% of a core over %d s\n", what, 100 * d / hz / s, s }'
}
idle unfocused
idle focused
