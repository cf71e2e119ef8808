#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh            build into build/ and run ctest
#   BUILD_DIR=... scripts/test.sh   use another build directory
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIN_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
# CI also fuzzes the wire decoders for a bounded time; it runs first so the test
# summary stays the last thing printed.
if [ "${CI:-}" = "true" ]; then "$root/scripts/fuzz.sh" 60; fi
cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
