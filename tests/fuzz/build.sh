#!/usr/bin/env bash
# Builds every libFuzzer target tests/fuzz/fuzz_*.cpp with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) into the directory given as $1 (default build/fuzz). The program's
# sources that the targets read through are compiled here into one archive, so the main build is
# untouched and each target links only what it uses. ccache is used when installed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out/obj"

cxx="${FUZZ_CXX:-clang++-14}"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
common=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=undefined
       -isystem "$root/tests/fuzz/compat" -I"$root/src" -I"$root/tests/fuzz"
       $(pkg-config --cflags stb libpng libjpeg libwebp libsodium libcurl))
flags=("${common[@]}" -fsanitize=fuzzer-no-link,address,undefined)
# clang 14 cannot assemble coroutines built with coverage and UBSan's function-type check ("Cannot
# represent a difference across sections"): files with coroutines leave that one check out.
coroutine_flags=(-fno-sanitize=function)
libs=(-lZXing $(pkg-config --libs stb libpng libjpeg libwebp libsodium icu-uc icu-i18n libcurl) -lssl -lcrypto -lpthread)

# The readers of outside input and what they are built on: the vault core, the network side's pure
# parts, and the single-instance guard.
sources=("$root"/src/core/*.cpp "$root"/src/core/import/*.cpp "$root"/src/net/*.cpp
         "$root"/src/app/instance_guard.cpp)
objects=()
pids=()
for src in "${sources[@]}"; do
  rel="${src#"$root"/src/}"
  obj="$out/obj/${rel//\//_}"
  obj="${obj%.cpp}.o"
  objects+=("$obj")
  file_flags=("${flags[@]}")
  if grep -q "co_await\|co_return\|awaitable" "$src"; then file_flags+=("${coroutine_flags[@]}"); fi
  "${launcher[@]}" "$cxx" "${file_flags[@]}" -c "$src" -o "$obj" &
  pids+=($!)
  # At most four compilers at once.
  if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
rm -f "$out/libfuzzed.a"
ar qc "$out/libfuzzed.a" "${objects[@]}"

pids=()
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
  target="$(basename "$src" .cpp)"
  "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer "$src" "$out/libfuzzed.a" "${libs[@]}" -o "$out/$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
echo "$out"
