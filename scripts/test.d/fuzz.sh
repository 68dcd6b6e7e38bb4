#!/usr/bin/env bash
# Smoke run of the fuzz targets (tests/fuzz/fuzz_*.cpp): builds them with clang and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs each for FUZZ_SECONDS (default 10) from its
# committed corpus, so every input ever kept there is read again. A crash, leak, sanitizer report or
# broken invariant fails the run; the input is kept in build/fuzz/artifacts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${FUZZ_SECONDS:-10}"
out="${FUZZ_BUILD_DIR:-$root/build/fuzz}"

bash "$root/tests/fuzz/build.sh" "$out" >/dev/null
mkdir -p "$out/artifacts"
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
  target="$(basename "$src" .cpp)"
  corpus="$root/tests/fuzz/corpus/$target"
  work="$(mktemp -d)"
  echo "-- $target (${seconds} s)"
  # New inputs go to the scratch directory; the committed corpus is only read.
  if ! "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$target-" "$work" "$corpus" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    rm -rf "$work" "$work.log"
    echo "$target failed" >&2
    exit 1
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^Done" "$work.log" || true
  rm -rf "$work" "$work.log"
done
