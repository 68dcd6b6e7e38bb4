#!/usr/bin/env bash
# The memory of the running program while later starts hand it sign-in links as fast as it answers, and
# its worker waits on a backend that never answers (a sign-in code was asked for from the sign-in screen):
# resident memory before and after the flood, its peak, and the hand-overs a second reached.
# On a private X server, session bus and unlocked keyring; the backend is a local port that accepts
# connections and says nothing, so nothing leaves the machine.
# Usage: bench/handover_flood.sh [build directory, default build/release]
# Environment: FLOOD_SECONDS (default 25, under the 30 s the worker waits for its request), FLOOD_THREADS
# (default 8), LINK_BYTES (default 2048).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${FLOOD_SECONDS:-25}"
threads="${FLOOD_THREADS:-8}"
link_bytes="${LINK_BYTES:-2048}"
flood="$build/bench/bench_app_handover_flood"
for f in "$build/brenlow" "$flood" "$build/tests/support/brenlow_test_window"; do
  [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done

. "$root/bench/lib/desktop.sh"
desktop_xvfb
mkdir -p "$work"/{home,config,data,cache,runtime,brenlow}
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 BRENLOW_DATA_DIR="$work/brenlow"
desktop_session_bus
desktop_keyring

# The silent backend: takes every connection and never answers; prints one line per connection.
/usr/bin/python3 -u -c '
import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c); print("connection", flush=True)
' >"$work/backend" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/backend" ] && break; sleep 0.05; done
export BRENLOW_SUPABASE_URL="http://127.0.0.1:$(head -1 "$work/backend")" BRENLOW_SUPABASE_ANON_KEY=bench

"$build/brenlow" >/dev/null 2>&1 &
program=$!
pids+=("$program")
window="$(desktop_window "$program")"
sleep 2  # the sign-in screen settles with its e-mail field focused
desktop_focus "$window"
xdotool type --delay 30 "flood@example.com"
xdotool key Return
for _ in $(seq 100); do grep -q connection "$work/backend" && break; sleep 0.1; done
grep -q connection "$work/backend" || { echo "the worker never reached the backend" >&2; exit 1; }
sleep 1

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$program/status"; }
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$program/status"; }
before="$(rss)"
line="$("$flood" "$BRENLOW_DATA_DIR" "$seconds" "$threads" "$link_bytes")"
after="$(rss)"
peak="$(hwm)"
echo "flood of ${seconds} s, $threads threads, links of $link_bytes bytes: $line (load $(cut -d' ' -f1 /proc/loadavg))"
awk -v b="$before" -v a="$after" -v p="$peak" \
  'BEGIN { printf "resident memory: %.1f MiB before, %.1f MiB after, peak %.1f MiB\n", b/1024, a/1024, p/1024 }'
