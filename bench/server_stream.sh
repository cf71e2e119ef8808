#!/usr/bin/env bash
# Streaming benchmark of ovrin-server on the CPU tier: hypr-sim at 1920x1080 with moving
# content, the server on a loopback listener and a client that decodes and acknowledges
# every frame, 20 s in Single420 and 20 s in Dual420. Prints frames per second, capture-to-
# decoded latency (p50/p95), server CPU time per frame and bytes per frame.
#   bench/server_stream.sh [SECONDS] [WIDTHxHEIGHT]
# To see it on two cores: taskset -c 0,1 bench/server_stream.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/stream-common.sh"
seconds=${1:-20}
size=${2:-1920x1080}

stream_build
trap stream_cleanup EXIT
for chroma in single dual; do
  echo "== $chroma ($size, $seconds s, $(nproc) cores)"
  stream_start_sim "$size"
  stream_start_server
  stream_client "$seconds" "$chroma"
  stream_cleanup
done
