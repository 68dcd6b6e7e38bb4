#!/usr/bin/env bash
# The window and end-to-end tests on a loaded machine: the ctest labels whose tests start an X server
# (app, platform, ui) run with `ctest -j` as scripts/test runs them, while busy loops keep the machine
# loaded at twice its core count besides the tests. Prints the failures of each run and keeps each run's
# whole output. Not part of scripts/test: it takes long and loads the machine on purpose.
# Usage: bench/loaded_run.sh [build directory, default build/release]
# Environment: RUNS (default 3), LOAD (busy processes; by default as many as bring the load the machine
# already has, its one-minute load average, up to twice its cores: on a machine that other work keeps
# busy, fewer or none), LABELS (a ctest label pattern, default ^(app|platform|ui)$), LOGS (where each
# run's output goes, default a new directory under /tmp). The tests' own factor for slow machines
# (BRENLOW_TEST_TIME_SCALE) is passed on as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cores="$(nproc)"
runs="${RUNS:-3}"
already="$(cut -d' ' -f1 /proc/loadavg | cut -d. -f1)"
load="${LOAD:-$((2 * cores > already ? 2 * cores - already : 0))}"
labels="${LABELS:-^(app|platform|ui)\$}"
logs="${LOGS:-$(mktemp -d /tmp/brenlow-loaded-run.XXXXXX)}"
mkdir -p "$logs"
[ -f "$build/CTestTestfile.cmake" ] || { echo "no tests in $build: configure and build it first (scripts/test)" >&2; exit 1; }

# The load: stress-ng's CPU workers where it is installed, else as many shell loops that never sleep.
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if [ "$load" -eq 0 ]; then
  echo "load: none added (the load average is $already already)"
elif command -v stress-ng >/dev/null; then
  stress-ng --cpu "$load" --quiet &
  load_pids+=($!)
  echo "load: stress-ng --cpu $load"
else
  for _ in $(seq "$load"); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
  echo "load: $load busy shell loops (the load average was $already)"
fi
echo "machine: $cores cores; tests: ctest -L '$labels' -j $cores; output under $logs"

failed_runs=0
for run in $(seq "$runs"); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  status=0
  ctest --test-dir "$build" -L "$labels" -j "$cores" --timeout 600 --output-on-failure --no-tests=error >"$log" 2>&1 ||
    status=$?
  seconds=$(($(date +%s) - start))
  summary="$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest ended with $status)")"
  echo "run $run: $summary, $seconds s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # ctest lists the failed tests after "The following tests FAILED:", one a line.
  sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' | sed 's/^[[:space:]]*/  /' || true
  [ "$status" -eq 0 ] || failed_runs=$((failed_runs + 1))
done
echo "$failed_runs of $runs runs had failures; each run's output: $logs/run-N.log"
[ "$failed_runs" -eq 0 ]
