# The build configurations of the README's commands, sourced by scripts/run, scripts/test and the check in
# scripts/test.d. Each sets every option its command relies on, so a build directory configured by one
# command is right for the other: they share build/release in either order. Both use the same build type,
# so what scripts/run starts is what scripts/test built and tested, and switching rebuilds nothing.
# Each takes the build directory; cmake's own output goes to standard output.
source_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# The program alone (scripts/run builds only its target).
configure_program() {
  cmake -S "$source_root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLOW_CORE_ONLY=OFF \
    -DBRENLOW_SANITIZE=OFF -DBRENLOW_BUILD_TESTS=OFF -DBRENLOW_BUILD_BENCH=OFF
}

# The whole program with every test and benchmark (scripts/test).
configure_all() {
  cmake -S "$source_root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLOW_CORE_ONLY=OFF \
    -DBRENLOW_SANITIZE=OFF -DBRENLOW_BUILD_TESTS=ON -DBRENLOW_BUILD_BENCH=ON
}

# The vault core and its tests under AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test).
configure_sanitized_core() {
  cmake -S "$source_root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENLOW_CORE_ONLY=ON -DBRENLOW_SANITIZE=ON \
    -DBRENLOW_BUILD_TESTS=ON -DBRENLOW_BUILD_BENCH=OFF
}
