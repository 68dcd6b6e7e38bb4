#!/usr/bin/env bash
# Smoke run of the import fuzzers: builds them with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for FUZZ_SECONDS (default 20) from the committed corpus.
# A crash, leak or sanitizer report fails the run; the input is kept in build/fuzz/artifacts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
out="${FUZZ_BUILD_DIR:-$root/build/fuzz}"

bash "$root/tests/fuzz/build.sh" "$out" >/dev/null
mkdir -p "$out/artifacts"
for target in fuzz_import_text fuzz_export_link fuzz_image_decode; do
  work="$(mktemp -d)"
  echo "-- $target (${seconds} s)"
  # New inputs go to the scratch directory; the committed corpus is only read.
  if ! "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$target-" "$work" "$root/tests/fuzz/corpus/$target" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    rm -rf "$work" "$work.log"
    echo "$target failed" >&2
    exit 1
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^Done" "$work.log" || true
  rm -rf "$work" "$work.log"
done
