#!/usr/bin/env bash
# The client's frame pool in a long run: the demo's stand-in compositor and ovrin-server
# stream 1920x1080 at 60 fps to ovrin-net-driver holding one picture (like a slow
# window), at zoom 1 and then at zoom 2. Every second the driver's resident memory and
# minor page faults are sampled; printed: RSS max - min after the first 5 s and minor
# faults per picture.
#   bench/client_pool.sh [SECONDS]      (default 60)
#   DRIVER_ENV="env MALLOC_MMAP_THRESHOLD_=134217728" bench/client_pool.sh   (the driver under another allocator setting)
set -euo pipefail
source "$(dirname "$0")/../scripts/stream-common.sh"
seconds=${1:-60}

"$ROOT/scripts/configure.sh" "$BUILD"
cmake --build "$BUILD" --parallel 4 --target hypr-sim ovrin-server ovrin-net-driver >/dev/null
trap stream_cleanup EXIT
stream_start_sim 1920x1080

sample() {  # pid -> "rss_kb minflt"
  local rss minflt
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  minflt=$(awk '{print $10}' "/proc/$1/stat")
  echo "$rss $minflt"
}

for zoom in 1 2; do
  stream_start_server  # the development server serves one client
  out="$STREAM_DIR/driver-$zoom.out"
  ${DRIVER_ENV:-} "$BUILD/ovrin/net/ovrin-net-driver" --connect "127.0.0.1:$PORT" --video cpu --zoom "$zoom" --hold 1 >"$out" 2>&1 &
  driver=$!
  STARTED_PIDS+=("$driver")
  rss_min=""; rss_max=0; first_faults=""; first_pictures=0
  for ((s = 1; s <= seconds; s++)); do
    sleep 1
    read -r rss faults < <(sample "$driver")
    if ((s == 5)); then
      first_faults=$faults
      first_pictures=$(grep -c '^Picture' "$out" || true)
    fi
    if ((s > 5)); then
      [[ -z "$rss_min" || $rss -lt $rss_min ]] && rss_min=$rss
      ((rss > rss_max)) && rss_max=$rss
    fi
  done
  pictures=$(( $(grep -c '^Picture' "$out" || true) - first_pictures ))
  kill -INT "$driver"; wait "$driver" || true
  size=$(grep -m1 '^Picture' "$out" | cut -d' ' -f2)
  buffer_kb=$(( $(echo "$size" | awk -Fx '{print $1 * $2 * 4}') / 1024 ))
  echo "zoom $zoom ($size): RSS after 5 s ${rss_min}..${rss_max} kB (spread $((rss_max - rss_min)) kB, one buffer ${buffer_kb} kB)," \
       "$pictures pictures, minor faults per picture $(awk -v f=$((faults - first_faults)) -v p="$pictures" 'BEGIN {printf "%.2f", p ? f / p : 0}')"
done
