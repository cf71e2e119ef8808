# Shared by scripts/demo.sh and bench/server_stream.sh: build the pieces, start the
# stand-in compositor and the server, and stop exactly what was started (by pid).
# Source it; it defines ROOT, BUILD and the functions below.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
STARTED_PIDS=()

stream_build() {
  "$ROOT/scripts/install-deps.sh"
  "$ROOT/scripts/configure.sh" "$BUILD"
  cmake --build "$BUILD" --parallel "$(nproc)" --target hypr-sim ovrin-server server_stream_client
}

stream_cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  STARTED_PIDS=()
  if [[ -n "${STREAM_DIR:-}" && -d "$STREAM_DIR" ]]; then
    rm -rf "$STREAM_DIR"
  fi
  return 0
}

# stream_start_sim WIDTHxHEIGHT [PICTURE]: the stand-in showing PICTURE (default desktop;
# see hypr-sim --help), recording requests; sets SIM_PID.
stream_start_sim() {
  STREAM_DIR=$(mktemp -d /tmp/ovrin-stream.XXXXXX)
  chmod 700 "$STREAM_DIR"
  "$BUILD/hypr-sim/hypr-sim" --runtime-dir "$STREAM_DIR" --output "DP-1,$1@60" --capture-picture "${2:-desktop}" \
    --record "$STREAM_DIR/record.jsonl" >"$STREAM_DIR/sim.out" 2>"$STREAM_DIR/sim.log" &
  SIM_PID=$!
  STARTED_PIDS+=("$SIM_PID")
  for _ in $(seq 100); do
    grep -q "hypr-sim ready" "$STREAM_DIR/sim.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "hypr-sim did not start:" >&2
  cat "$STREAM_DIR/sim.log" >&2
  return 1
}

# The trace file every process of a run stamps its frames into (see ovrin-trace).
stream_trace() { echo "$STREAM_DIR/frames.trace"; }

# stream_start_server ARGS...: ovrin-server on a free loopback port; sets SERVER_PID and PORT.
# SERVER_BIN runs another build's server (before and after figures side by side).
stream_start_server() {
  : >"$STREAM_DIR/server.log"
  XDG_RUNTIME_DIR=$STREAM_DIR OVRIN_LOG=${OVRIN_LOG:-info} NO_COLOR=1 OVRIN_TRACE_FILE=$(stream_trace) \
    "${SERVER_BIN:-$BUILD/ovrin-server/ovrin-server}" --listen 127.0.0.1:0 "$@" 2>"$STREAM_DIR/server.log" &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  PORT=
  for _ in $(seq 100); do
    PORT=$(sed -n 's/.*listening.*local=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$STREAM_DIR/server.log")
    [[ -n "$PORT" ]] && return 0
    sleep 0.05
  done
  echo "ovrin-server did not start listening:" >&2
  cat "$STREAM_DIR/server.log" >&2
  return 1
}

# stream_keyframes: the server's keyframes of this run by reason, as "reason=count ..."
# (the server logs them at debug under ovrin_server::session).
stream_keyframes() {
  (sed -n 's/.* keyframe .*reason="\{0,1\}\([a-z ]*\)"\{0,1\}$/\1/p' "$STREAM_DIR/server.log" || true) |
    sort | uniq -c | awk '{n=$1; $1=""; sub(/^ /, ""); gsub(/ /, "-"); printf "%s=%d ", $0, n}'
  echo
}

# stream_client SECONDS CHROMA [ARGS...]: the decoding client; prints its figures.
stream_client() {
  OVRIN_TRACE_FILE=$(stream_trace) "$BUILD/bench/server_stream_client" --port "$PORT" --seconds "$1" --chroma "$2" \
    --record "$STREAM_DIR/record.jsonl" --server-pid "$SERVER_PID" "${@:3}"
}
