#!/usr/bin/env bash
# Streaming benchmark of ovrin-server through the throttling relay: links of 2, 5, 10 and
# 50 Mbit/s at 20 ms and 80 ms round-trip time, then a link that drops from 50 to 5 Mbit/s.
# Prints delivered frames per second, capture-to-decoded latency (p95), link utilisation
# (bytes delivered / link capacity) and the time the stream took to settle after the drop.
#   bench/server_relay.sh [SECONDS] [WIDTHxHEIGHT]
set -euo pipefail
source "$(dirname "$0")/../scripts/stream-common.sh"
seconds=${1:-15}
size=${2:-1920x1080}

stream_build
trap stream_cleanup EXIT
run() {
  local secs=$1
  shift
  stream_start_sim "$size"
  stream_start_server
  "$BUILD/bench/server_stream_client" --port "$PORT" --seconds "$secs" --chroma single \
    --record "$STREAM_DIR/record.jsonl" "$@"
  stream_cleanup
}
for rtt in 20 80; do
  for mbit in 2 5 10 50; do
    echo "== $mbit Mbit/s, RTT $rtt ms ($size, $seconds s, $(nproc) cores)"
    run "$seconds" --link-mbit "$mbit" --rtt-ms "$rtt"
  done
done
for rtt in 20 80; do
  echo "== 50 -> 5 Mbit/s after 8 s, RTT $rtt ms"
  run 16 --link-mbit 50 --rtt-ms "$rtt" --drop 8:5
done
