#!/usr/bin/env bash
# Builds the wire decoders' libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh [SECONDS]     each target runs SECONDS (default 60); fails on a crash
# The build lives in build-fuzz/ (FUZZ_BUILD_DIR overrides it). Inputs that crash are
# written there as client_msg-crash-* or server_msg-crash-*; new interesting inputs go to build-fuzz/fuzz-corpus/,
# never into the committed seeds under fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(client_msg server_msg)

"$root/scripts/install-deps.sh"

# Only fuzz/ is configured: the build holds the codec and the two targets, nothing else.
CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

status=0
for target in "${targets[@]}"; do
  exe="$build/fuzz-decode-${target//_/-}"
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "fuzzing decode_$target for ${seconds}s" >&2
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 -malloc_limit_mb=64 \
      -artifact_prefix="$build/${target}-" "$corpus" "$root/fuzz/corpus/$target" \
      2>"$build/fuzz-$target.log"; then
    echo "decode_$target: the fuzzer found a failure; see $build/fuzz-$target.log" >&2
    tail -n 40 "$build/fuzz-$target.log" >&2
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' \
      "$build/fuzz-$target.log" >&2 || true
  fi
done
exit $status
