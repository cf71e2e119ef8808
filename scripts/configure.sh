#!/usr/bin/env bash
# Configures a build folder the one way every script here builds: scripts/test.sh,
# scripts/demo.sh, scripts/clipboard-e2e.sh and the benchmarks share build/, so a build by
# one of them is reused by the others instead of being redone with other flags.
#   scripts/configure.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "${1:?usage: scripts/configure.sh BUILD_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVRIN_WERROR=ON >/dev/null
