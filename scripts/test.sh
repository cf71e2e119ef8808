#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh                 build into build/ and run ctest
#   scripts/test.sh --asan          the same under AddressSanitizer and UndefinedBehaviorSanitizer:
#                                   the asan preset, built into build-asan/
#   BUILD_DIR=... scripts/test.sh   use another build directory (not with --asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

asan=false
case "${1:-}" in
  "") ;;
  --asan) asan=true ;;
  *) echo "usage: scripts/test.sh [--asan]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"

if $asan; then
  # Presets are found from the source directory; the preset names the LeakSanitizer
  # suppressions and the sanitizers' options for the tests.
  cd "$root"
  cmake --preset asan >/dev/null
  cmake --build --preset asan --parallel "$jobs"
  ctest --preset asan --parallel "$jobs"
  exit
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIN_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$jobs"
# CI also fuzzes the wire decoders for a bounded time; it runs first so the test
# summary stays the last thing printed.
if [ "${CI:-}" = "true" ]; then "$root/scripts/fuzz.sh" 60; fi
cd "$build"
ctest --output-on-failure --parallel "$jobs"
