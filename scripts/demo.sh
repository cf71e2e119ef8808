#!/usr/bin/env bash
# A live CPU stream on this machine: the stand-in compositor (hypr-sim) shows a moving
# 1920x1080 picture, ovrin-server streams it on a loopback port, and a decoding client
# prints frames per second and latency and keeps the last picture as a PNG.
#   scripts/demo.sh [SECONDS] [PNG]      (defaults: 5 s, ./ovrin-demo.png)
set -euo pipefail
source "$(dirname "$0")/stream-common.sh"
seconds=${1:-5}
png=$(realpath -m "${2:-ovrin-demo.png}")

stream_build
trap stream_cleanup EXIT
stream_start_sim 1920x1080
stream_start_server
echo "ovrin-server is listening on 127.0.0.1:$PORT (pid $SERVER_PID); streaming for $seconds s"
stream_client "$seconds" single "$png"
