#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh                 build into build/ and run ctest
#   scripts/test.sh --asan          the same under AddressSanitizer and UndefinedBehaviorSanitizer:
#                                   the asan preset, built into build-asan/
#   scripts/test.sh --asan TARGET...  only those targets (test programs and the programs they
#                                   start) built and their tests run under the sanitizers
#   scripts/test.sh --release       the whole suite on the release preset's build (build-release/,
#                                   optimised as shipped, no debug information); CI runs this
#   BUILD_DIR=... scripts/test.sh   use another build directory (not with --asan or --release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

asan=false
release=false
case "${1:-}" in
  "") ;;
  --asan) asan=true; shift ;;
  --release) release=true; shift; [ $# -eq 0 ] || { echo "usage: scripts/test.sh --release" >&2; exit 2; } ;;
  *) echo "usage: scripts/test.sh [--asan [TARGET...] | --release]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"

if $asan; then
  # Presets are found from the source directory; the preset names the LeakSanitizer
  # suppressions and the sanitizers' options for the tests.
  cd "$root"
  cmake --preset asan >/dev/null
  if [ $# -eq 0 ]; then
    cmake --build --preset asan --parallel "$jobs"
    ctest --preset asan --parallel "$jobs"
  else
    cmake --build --preset asan --parallel "$jobs" --target "$@"
    # Test programs left unbuilt stand in ctest as <program>_NOT_BUILT placeholders; tests
    # of the whole programs together (label end-to-end) need every program built.
    ctest --preset asan --parallel "$jobs" --exclude-regex '_NOT_BUILT$' --label-exclude end-to-end
  fi
  exit
fi

if $release; then
  cd "$root"
  cmake --preset release >/dev/null
  build=$root/build-release
else
  "$root/scripts/configure.sh" "$build"
fi
cmake --build "$build" --parallel "$jobs"
# CI also fuzzes the wire and H.264 decoders for a bounded time; it runs first so the test
# summary stays the last thing printed.
if [ "${CI:-}" = "true" ]; then "$root/scripts/fuzz.sh" 30; fi
cd "$build"
ctest --output-on-failure --parallel "$jobs"
