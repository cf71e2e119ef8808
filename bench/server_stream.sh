#!/usr/bin/env bash
# Streaming benchmark of ovrin-server on one video tier (the CPU tier unless --video gpu
# asks for the GPU, which needs a render node with an H.264 encoder; the server logs why
# it falls back otherwise): hypr-sim at 1920x1080 showing each picture in turn (desktop,
# typing, window-drag, video, stress) in Single420, then the first in Dual420; the server
# on a loopback listener and a client that decodes and acknowledges every frame. Prints
# each run's figures and latency by stage, then one table with a row per run: frames per
# second, p50/p95/p99 in ms of each stage (capture ready, frame step start, encode done,
# written to the socket, received, decoded, and the whole road), bytes and server CPU per
# frame, and the server's keyframes by reason.
#   bench/server_stream.sh [--video gpu|cpu] [SECONDS] [WIDTHxHEIGHT] [PICTURE...]
# To see it on two cores: taskset -c 0,1 bench/server_stream.sh
# SERVER_BIN=path/to/ovrin-server runs another build's server with this build's stand-in
# and client.
set -euo pipefail
source "$(dirname "$0")/../scripts/stream-common.sh"
video=cpu
if [[ "${1:-}" == --video ]]; then
  video=${2:?--video needs gpu or cpu}
  shift 2
fi
seconds=${1:-20}
size=${2:-1920x1080}

shift $(($# < 2 ? $# : 2))
pictures=("$@")
[[ ${#pictures[@]} -gt 0 ]] || pictures=(desktop typing window-drag video stress)

stream_build
trap stream_cleanup EXIT
runs=()
for picture in "${pictures[@]}"; do runs+=("$picture single"); done
runs+=("${pictures[0]} dual")
header=
rows=()
for run in "${runs[@]}"; do
  read -r picture chroma <<<"$run"
  echo "== $picture $chroma, $video tier ($size, $seconds s, $(nproc) cores)"
  stream_start_sim "$size" "$picture"
  OVRIN_LOG=info,ovrin_server::session=debug stream_start_server --video "$video"
  out=$(stream_client "$seconds" "$chroma" --row "$picture")
  grep -v '^table-' <<<"$out" || true
  keyframes=$(stream_keyframes)
  echo "keyframes: $keyframes"
  header=$(sed -n 's/^table-header: //p' <<<"$out")
  row=$(sed -n 's/^table-row: //p' <<<"$out")
  [[ -n "$row" ]] && rows+=("$row  $keyframes")
  stream_cleanup
done
echo
echo "== every run ($size, $seconds s, $(nproc) cores; stages in ms as p50/p95/p99)"
echo "$header  keyframes"
printf '%s\n' "${rows[@]}"
