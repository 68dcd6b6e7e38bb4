#!/usr/bin/env bash
# The README's two commands in either order: a build directory configured as scripts/run leaves it and then
# as scripts/test configures it lists the tests of every layer (before they are built, ctest names each test
# binary that is still to be built). Configures only, in a directory of its own, so the main build is left
# as it is. Also: scripts/setup names each package once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/scripts/lib/configure.sh"
dir="$root/build/configure-order"
rm -rf "$dir"
trap 'rm -rf "$dir"' EXIT

failed=0
tests_listed() {  # $1: what was done before; every layer's test binary must be listed
  local listed
  listed="$(ctest --test-dir "$dir" -N)"
  for layer in core net platform app worker ui; do
    if ! grep -q "${layer}_tests" <<<"$listed"; then
      echo "after $1: no $layer tests in the build directory" >&2
      failed=1
    fi
  done
}

configure_all "$dir" >/dev/null
configure_program "$dir" >/dev/null
configure_all "$dir" >/dev/null
tests_listed "the test, run and test configurations"
rm -rf "$dir"
configure_program "$dir" >/dev/null
configure_all "$dir" >/dev/null
tests_listed "the run configuration, then the test configuration"

twice="$(sed -n '/^packages=(/,/^)/p' "$root/scripts/setup" | sed 's/#.*//' | tr -s ' \t' '\n\n' |
         grep -v -e '^$' -e '^packages=($' -e '^)$' | sort | uniq -d)"
if [ -n "$twice" ]; then
  echo "scripts/setup names these packages more than once:" $twice >&2
  failed=1
fi

[ "$failed" = 0 ] && echo "the test configuration after the run configuration has every layer's tests; each package named once"
exit "$failed"
