#!/usr/bin/env bash
# Builds the libFuzzer targets (wire decoders, H.264 bitstream) with clang and runs each.
#   scripts/fuzz.sh [SECONDS]     each target runs SECONDS (default 60); fails on a crash
# The build lives in build-fuzz/ (FUZZ_BUILD_DIR overrides it). Inputs that crash are
# written there as <seeds>-crash-* (client_msg-crash-*, h264_slice-crash-*, ...); new
# interesting inputs go to build-fuzz/fuzz-corpus/, never into the committed seeds under
# fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
# Each entry: the program's name after "fuzz-", then the folder of its seeds.
targets=(
  decode-client-msg:client_msg
  decode-server-msg:server_msg
  h264-split-annexb:h264_stream
  h264-unescape:h264_rbsp
  h264-parse-sps:h264_sps
  h264-parse-pps:h264_pps
  h264-parse-slice:h264_slice
  h264-round-trip:h264_slice
)

"$root/scripts/install-deps.sh"

# Only fuzz/ is configured: the build holds the codecs and their targets, nothing else.
CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

status=0
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  seeds=${entry#*:}
  exe="$build/fuzz-$target"
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s" >&2
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 -malloc_limit_mb=64 \
      -artifact_prefix="$build/${seeds}-" "$corpus" "$root/fuzz/corpus/$seeds" \
      2>"$build/fuzz-$target.log"; then
    echo "$target: the fuzzer found a failure; see $build/fuzz-$target.log" >&2
    tail -n 40 "$build/fuzz-$target.log" >&2
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' \
      "$build/fuzz-$target.log" >&2 || true
  fi
done
exit $status
