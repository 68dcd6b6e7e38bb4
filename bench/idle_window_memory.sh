#!/usr/bin/env bash
# Memory of the real window idle on the codes screen, in real time: the codes-window harness of the GUI
# tests (the program's window, worker and accessibility bridge, signed in and unlocked against the local
# backend, 20 entries, auto-lock off) on a private X server with a session bus and an accessibility bus, the
# window holding the keyboard focus (a frame every 33 ms), OpenGL on llvmpipe. Samples the resident set and
# its anonymous part every minute; prints them after a minute of warm-up and at the end, and the differences.
# Target: growth within 1 MiB. (bench_app_idle_memory_bench runs the same hour in simulated time.)
# Usage: bench/idle_window_memory.sh [build dir, default build/release] [minutes, default 60]
# Environment: RENDERER=vulkan draws with Vulkan (lavapipe) as the program does first; default OpenGL (llvmpipe).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
minutes="${2:-60}"
harness="$build/tests/ui/brenlow_codes_window"
[ -x "$harness" ] || { echo "build brenlow_codes_window first" >&2; exit 1; }

. "$root/bench/lib/desktop.sh"
desktop_xvfb
desktop_session_bus
# The accessibility bus's socket goes under the runtime directory: a private one keeps it apart from other
# desktops of this user.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
desktop_accessibility

"$harness" --entries 20 --renderer "${RENDERER:-gl}" --backend-seconds $(((minutes + 5) * 60)) >"$work/harness" 2>"$work/harness.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 300); do grep -q ready "$work/harness" && break; sleep 0.1; done
grep -q ready "$work/harness" || { echo "the harness did not get ready:" >&2; tail -5 "$work/harness.err" >&2; exit 1; }

# The resident set, and its anonymous part: the program's own memory, without the pages of libraries and files
# that the kernel may drop and read again on a busy machine.
rss() { awk '/^VmRSS/{print $2}' "/proc/$pid/status"; }
anon() { awk '/^RssAnon/{print $2}' "/proc/$pid/status"; }
sleep 60
start=$(rss)
start_anon=$(anon)
echo "load $(cut -d' ' -f1-3 /proc/loadavg); after a minute of warm-up: VmRSS $start kB, RssAnon $start_anon kB"
for m in $(seq 1 "$minutes"); do
  sleep 60
  now=$(rss)
  now_anon=$(anon)
  printf "%4d min  VmRSS %8d kB (%+6d kB)  RssAnon %8d kB (%+6d kB)\n" "$m" "$now" $((now - start)) "$now_anon" \
    $((now_anon - start_anon))
done
end=$(rss)
end_anon=$(anon)
awk -v s="$start" -v e="$end" -v sa="$start_anon" -v ea="$end_anon" -v m="$minutes" \
  'BEGIN { printf "idle %d min on the codes screen: VmRSS %.2f MiB -> %.2f MiB, growth %+.2f MiB (target: within 1 MiB); RssAnon %.2f MiB -> %.2f MiB, growth %+.2f MiB\n",
           m, s / 1024, e / 1024, (e - s) / 1024, sa / 1024, ea / 1024, (ea - sa) / 1024 }'
