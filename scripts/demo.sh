#!/usr/bin/env bash
# A live CPU stream on this machine, shown in the desktop client: the stand-in compositor
# (hypr-sim) shows a 1920x1080 desktop (PICTURE, see hypr-sim --help), ovrin-server streams it on a loopback port
# and `ovrin --connect` shows it in its window, on your display if you have one, else on
# a private Xvfb. After SECONDS it keeps a screenshot as a PNG, prints the client's
# frames per second, Mbit/s and decode time, checks that the window's middle pixel shows the
# stand-in's picture (not black, and changing), prints the latency of every stage from
# capture to paint (p50/p95/p99 over the run), and stops everything it started.
#   scripts/demo.sh [SECONDS] [PNG] [PICTURE]   (defaults: 5 s, ./ovrin-demo.png, desktop)
set -euo pipefail
source "$(dirname "$0")/stream-common.sh"
seconds=${1:-5}
png=$(realpath -m "${2:-ovrin-demo.png}")

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/configure.sh" "$BUILD"
cmake --build "$BUILD" --parallel "$(nproc)" --target hypr-sim ovrin-server ovrin trace_report
trap stream_cleanup EXIT
stream_start_sim 1920x1080 "${3:-desktop}"
OVRIN_LOG=info,ovrin_server::session=debug stream_start_server

if [[ -z "${DISPLAY:-}" ]]; then
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$STREAM_DIR/display" 2>/dev/null &
  STARTED_PIDS+=($!)
  for _ in $(seq 100); do
    [[ -s "$STREAM_DIR/display" ]] && break
    sleep 0.05
  done
  export DISPLAY=":$(head -n1 "$STREAM_DIR/display")"
  export GDK_BACKEND=x11 GSK_RENDERER=cairo
  whole_screen=1
fi

echo "ovrin-server is listening on 127.0.0.1:$PORT; showing it in ovrin for $seconds s"
OVRIN_LOG=${OVRIN_LOG:-info,ovrin=debug} NO_COLOR=1 OVRIN_TRACE_FILE=$(stream_trace) "$BUILD/ovrin/app/ovrin" --connect "127.0.0.1:$PORT" \
  >"$STREAM_DIR/client.log" 2>&1 &
STARTED_PIDS+=($!)
title="127.0.0.1:$PORT — Ovrin"
window=$(timeout 20 xdotool search --sync --name "^$title\$" | head -n1)
sleep "$seconds"
if [[ -n "${whole_screen:-}" ]]; then
  import -window root "$png"
else
  import -window "$window" "$png"
fi
echo "window \"$title\": screenshot in $png"

# The middle of the picture is the stand-in's picture, never the black background, and
# the window changes a moment later because the picture moves.
window_shot() { import -window "$window" "$STREAM_DIR/$1.png"; }
middle_pixel() {
  convert "$STREAM_DIR/$1.png" -format '%[fx:int(255*p{w/2,h/2+20}.r)],%[fx:int(255*p{w/2,h/2+20}.g)],%[fx:int(255*p{w/2,h/2+20}.b)]' info:
}
window_shot before
sleep 0.5
window_shot after
middle=$(middle_pixel before)
changed=$(compare -metric AE "$STREAM_DIR/before.png" "$STREAM_DIR/after.png" null: 2>&1 || true)
if [[ "$middle" == "0,0,0" || "$changed" == "0" ]]; then
  echo "pixel check failed: the window's middle shows $middle, $changed pixels changed in 0.5 s" >&2
  exit 1
fi
echo "pixel check: the window's middle shows the stand-in's picture ($middle), $changed pixels changed in 0.5 s"

# Each statistics text is logged as: statistics machine=... text="LABEL  F fps  M Mbit/s  decode D ms  SIZE @CAP"
stats=$( (grep ' statistics ' "$STREAM_DIR/client.log" || true) | tail -n1 | sed -n 's/.* text="\(.*\)"$/\1/p')
if [[ -n "$stats" ]]; then
  read -r fps mbps decode < <(sed -n 's/.*  \([0-9.]*\) fps  \([0-9.]*\) Mbit\/s  decode \([0-9.]*\) ms.*/\1 \2 \3/p' <<<"$stats")
  echo "client: $fps fps, $mbps Mbit/s, decode $decode ms ($stats)"
else
  echo "client: no statistics reported yet"
  grep -E ' (error|warning) ' "$STREAM_DIR/client.log" | tail -n 5 || true
fi
echo "server keyframes: $(stream_keyframes)"
echo "latency by stage (${3:-desktop}, ms):"
"$BUILD/bench/trace_report" "$(stream_trace)"
