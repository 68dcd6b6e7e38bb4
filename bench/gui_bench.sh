#!/usr/bin/env bash
# The window as a user meets it, measured beside the floor of its stack, in one run on one X server:
#   - fork to the first painted frame (X DAMAGE events, no screen grabbing) and resident memory 10 s after
#     the fork (the tray thread's toolkit loaded; the figure at 3 s is kept beside it), medians over interleaved rounds of Brenlow with Vulkan, Brenlow with its OpenGL fallback
#     and a bare SDL window with an OpenGL context (bench/bare_window.cpp);
#   - idle CPU over IDLE seconds with the window shown without focus, shown with focus, and hidden;
#   - the CPU of the window loop while a toast shows (bench_app_toast_cpu).
#   - the codes screen, when the GUI tests' harness is built (target brenlow_codes_window: the real App and
#     window, signed in against the local backend it starts, with seeded entries, the tray started, the vault
#     made at the program's own Argon2id cost, locked and unlocked with its password): RSS 10 s after it
#     shows 20 entries, idle CPU with 5 entries, and the CPU time of one frame with 1,000 entries.
# Every start gets a fresh HOME and XDG folders, a private session bus and an unlocked keyring on it; the
# program's own backend address points at a closed local port, so nothing leaves the machine and the window
# shows what a first start without a network shows.
#
# Usage: bench/gui_bench.sh [build directory, default build/release]
# Environment: ROUNDS (default 5), IDLE (seconds, default 30; 0 skips the idle figures), IDLE_ROUNDS (interleaved
# repetitions of the idle figures, default 1), BASELINE (another build directory, say of an earlier commit: its
# program and harness are measured in the same rounds, with Vulkan, and shown as "baseline").
# SMAPS_DIR (a folder): /proc/PID/smaps at 10 s of each round of Brenlow with Vulkan, the bare window and the
# codes screen with Vulkan is saved there, for sums by mapping family.
# Every raw line ends with the load average of the machine when it was measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${ROUNDS:-5}"
idle="${IDLE:-30}"
idle_rounds="${IDLE_ROUNDS:-1}"
baseline="${BASELINE:-}"
launch="$build/bench/bench_gui_launch"
bare="$build/bench/bench_bare_window"
for f in "$build/brenlow" "$launch" "$bare" "$build/bench/bench_app_toast_cpu"; do
  [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done

work="$(mktemp -d)"
started=()  # pids of every daemon started here, stopped by pid at the end
stop_pid() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -br -nolisten tcp -noreset 5>"$work/display" >/dev/null 2>&1 &
started+=($!)
read -r display < "$work/display"
display=":$display"

# One measured start: NAME, launcher options, then -- and the command. Prints "NAME key=value...".
run_one() {
  local name=$1; shift
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local t; t="$(mktemp -d "$work/run.XXXXXX")"
  mkdir -p "$t"/{home,config,data,cache,state,runtime}
  chmod 700 "$t/runtime"
  local env=(PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$display" HOME="$t/home" XDG_CONFIG_HOME="$t/config"
             XDG_DATA_HOME="$t/data" XDG_CACHE_HOME="$t/cache" XDG_STATE_HOME="$t/state" XDG_RUNTIME_DIR="$t/runtime"
             TMPDIR="$t" LANG=C.UTF-8 NO_AT_BRIDGE=1
             BRENLOW_SUPABASE_URL=http://127.0.0.1:9 BRENLOW_SUPABASE_ANON_KEY=bench ${EXTRA_ENV:-})
  local bus; bus="$(env -i "${env[@]}" dbus-daemon --session --fork --print-address=1 --print-pid=1)"
  local address; address="$(echo "$bus" | sed -n 1p)"
  local bus_pid; bus_pid="$(echo "$bus" | sed -n 2p)"
  printf 'pw' | env -i "${env[@]}" DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  local keyring_pid=$!
  for _ in $(seq 100); do
    env -i "${env[@]}" DBUS_SESSION_BUS_ADDRESS="$address" dbus-send --session --print-reply \
      --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.05
  done
  local line
  line="$(env -i "${env[@]}" DBUS_SESSION_BUS_ADDRESS="$address" "$launch" "${options[@]}" --log "$work/$name.err" \
    -- "$@" || true)"
  local pid; pid="$(echo "$line" | sed -n 's/^pid=\([0-9]*\).*/\1/p')"
  if [ -n "$pid" ]; then
    stop_pid "$pid"
    # Whatever the program left running in its session (it was started as a session leader).
    for p in $(ps -eo pid=,sid= | awk -v s="$pid" '$2 == s {print $1}'); do stop_pid "$p"; done
  fi
  stop_pid "$keyring_pid"
  stop_pid "$bus_pid"
  rm -rf "$t"
  echo "$name $line load=$(cut -d' ' -f1 /proc/loadavg)"
}

value() { sed -n "s/.* $1=\([-0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

vulkan=("$build/brenlow")
opengl=(env VK_ICD_FILENAMES=/nonexistent.json "$build/brenlow")
results="$work/results"
echo "X server $display; $rounds interleaved rounds; idle intervals of ${idle} s" >&2
base_harness=""
[ -n "$baseline" ] && [ -x "$baseline/tests/ui/brenlow_codes_window" ] && base_harness="$baseline/tests/ui/brenlow_codes_window"
for round in $(seq "$rounds"); do
  run_one vulkan ${SMAPS_DIR:+--smaps "$SMAPS_DIR/vulkan-$round.smaps"} -- "${vulkan[@]}" >> "$results"
  [ -n "$baseline" ] && run_one baseline -- "$baseline/brenlow" >> "$results"
  run_one opengl -- "${opengl[@]}" >> "$results"
  run_one bare ${SMAPS_DIR:+--smaps "$SMAPS_DIR/bare-$round.smaps"} -- "$bare" >> "$results"
  echo "round $round of $rounds done" >&2
done
if [ "$idle" != 0 ]; then
  for round in $(seq "$idle_rounds"); do
    run_one vulkan-idle --idle "$idle" -- "${vulkan[@]}" >> "$results"
    [ -n "$baseline" ] && run_one baseline-idle --idle "$idle" -- "$baseline/brenlow" >> "$results"
    run_one opengl-idle --idle "$idle" -- "${opengl[@]}" >> "$results"
    run_one vulkan-hidden --hidden --idle "$idle" -- "${vulkan[@]}" --hidden >> "$results"
    [ -n "$baseline" ] && run_one baseline-hidden --hidden --idle "$idle" -- "$baseline/brenlow" --hidden >> "$results"
    run_one opengl-hidden --hidden --idle "$idle" -- "${opengl[@]}" --hidden >> "$results"
    run_one bare-idle --idle "$idle" -- "$bare" >> "$results"
    echo "idle round $round of $idle_rounds done" >&2
  done
fi

harness="$build/tests/ui/brenlow_codes_window"
if [ -x "$harness" ]; then
  for round in $(seq "$rounds"); do
    run_one codes20-vulkan --until-line ready ${SMAPS_DIR:+--smaps "$SMAPS_DIR/codes20-vulkan-$round.smaps"} -- \
      "$harness" --entries 20 --renderer vulkan --unlock password --tray on >> "$results"
    run_one codes20-opengl --until-line ready -- "$harness" --entries 20 --unlock password --tray on >> "$results"
  done
  if [ "$idle" != 0 ]; then
    for round in $(seq "$idle_rounds"); do
      run_one codes5-idle --until-line ready --idle "$idle" -- "$harness" --entries 5 --renderer vulkan >> "$results"
      [ -n "$base_harness" ] &&
        run_one baseline-codes5-idle --until-line ready --idle "$idle" -- "$base_harness" --entries 5 --renderer vulkan >> "$results"
    done
  fi
  frame_line="$(DISPLAY="$display" "$harness" --entries 1000 --search a --bench-frames 300 --renderer vulkan 2>/dev/null |
                grep frame_cpu_ms || true) load=$(cut -d' ' -f1 /proc/loadavg)"
  if [ -n "$base_harness" ]; then
    base_frame_line="$(DISPLAY="$display" "$base_harness" --entries 1000 --search a --bench-frames 300 --renderer vulkan \
                       2>/dev/null | grep frame_cpu_ms || true) load=$(cut -d' ' -f1 /proc/loadavg)"
  fi
fi

stat() { grep "^$1 " "$results" | value "$2" | median; }
bare_paint="$(stat bare paint_ms)"
bare_rss="$(stat bare rss_kib)"
printf '\n%-34s %14s %14s %14s %26s\n' "" "first frame" "RSS at 3 s" "RSS at 10 s" "idle CPU unfocused/focused/hidden"
kinds=(vulkan opengl bare)
[ -n "$baseline" ] && kinds=(vulkan baseline opengl bare)
for r in "${kinds[@]}"; do
  paint="$(stat "$r" paint_ms)"
  rss="$(stat "$r" rss_kib)"
  rss3="$(stat "$r" rss3_kib)"
  idle_line="-"
  if [ "$idle" != 0 ]; then
    hidden="-"
    [ "$r" != bare ] && hidden="$(stat "$r-hidden" idle_hidden_pct)%"
    idle_line="$(stat "$r-idle" idle_unfocused_pct)% / $(stat "$r-idle" idle_focused_pct)% / $hidden"
  fi
  label="Brenlow, $r"
  [ "$r" = bare ] && label="bare SDL window + OpenGL context"
  [ "$r" = baseline ] && label="baseline build, Vulkan"
  printf '%-34s %11s ms %10.1f MiB %10.1f MiB %26s\n' "$label" "$paint" "$(awk -v k="$rss3" 'BEGIN{print k/1024}')" \
    "$(awk -v k="$rss" 'BEGIN{print k/1024}')" "$idle_line"
done
echo
for r in vulkan ${baseline:+baseline} opengl; do
  awk -v n="$r" -v p="$(stat "$r" paint_ms)" -v bp="$bare_paint" -v m="$(stat "$r" rss_kib)" -v bm="$bare_rss" \
    'BEGIN {printf "Brenlow, %-7s first frame %.2fx the bare window (target <= 1.5x), RSS at 10 s %.2fx (target <= 1.6x)\n", n, p/bp, m/bm}'
done
if [ -x "$harness" ]; then
  echo
  for r in vulkan opengl; do
    awk -v n="$r" -v m="$(stat "codes20-$r" rss_kib)" -v bm="$bare_rss" \
      'BEGIN {printf "codes screen after an unlock, 20 entries, %-7s RSS 10 s after it shows: %.1f MiB, %.2fx the bare window (target <= 1.6x)\n", n, m/1024, m/bm}'
  done
  [ "$idle" != 0 ] && echo "codes screen, 5 entries, Vulkan: idle CPU unfocused $(stat codes5-idle idle_unfocused_pct)% / focused $(stat codes5-idle idle_focused_pct)%"
  [ "$idle" != 0 ] && [ -n "$base_harness" ] &&
    echo "  baseline build: idle CPU unfocused $(stat baseline-codes5-idle idle_unfocused_pct)% / focused $(stat baseline-codes5-idle idle_focused_pct)%"
  [ -n "$base_harness" ] && echo "  baseline build, 1,000 entries: ${base_frame_line:-no figure}"
  echo "codes screen, 1,000 entries, search \"a\", Vulkan: ${frame_line:-no figure} (target: under 2 ms to build)"
else
  echo "(no codes-screen figures: build the target brenlow_codes_window)"
fi
echo "idle targets: hidden <= 0.05 %, shown unfocused <= 0.2 %, shown focused <= 5 % of a core"
echo "raw lines:"
cat "$results"
echo
DISPLAY="$display" "$build/bench/bench_app_toast_cpu"
