#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer and UndefinedBehaviorSanitizer over
# the import code) into the directory given as $1 (default build/fuzz). The core sources they need
# are compiled here directly, so the main build is untouched.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out/obj"

cxx="${FUZZ_CXX:-clang++-14}"
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -isystem "$root/tests/fuzz/compat" -I"$root/src" $(pkg-config --cflags stb libwebp libsodium))
libs=(-lZXing $(pkg-config --libs stb libwebp libsodium icu-uc icu-i18n) -lcrypto)

sources=("$root"/src/core/import/*.cpp "$root"/src/core/secret.cpp "$root"/src/core/otp.cpp
         "$root"/src/core/base32.cpp "$root"/src/core/text.cpp)
objects=()
pids=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "$src" .cpp).o"
  objects+=("$obj")
  "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
  pids+=($!)
  # At most four compilers at once.
  if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

for target in fuzz_import_text fuzz_export_link fuzz_image_decode; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/$target.cpp" "${objects[@]}" "${libs[@]}" -o "$out/$target"
done
echo "$out"
