#!/usr/bin/env bash
# Clipboard sharing end to end on this machine: the stand-in compositor (hypr-sim),
# `ovrin-server --listen` and the `ovrin` window on a private X display, with xclip as the
# desktop's other application and hypr-sim's controls as the remote one. Checks that
#   1. text copied with xclip is what a remote application pastes (`paste text/plain`);
#   2. a remote selection comes out of `xclip -o -selection clipboard`;
#   3. a remote file list pasted as text/uri-list names copies of the remote files.
# Exits non-zero with the reason at the first check that fails, and when a program it
# started ends with a status it did not expect; stops what it started.
#   scripts/clipboard-e2e.sh [--no-build]      (BUILD_DIR: the build folder, default build/)
set -euo pipefail

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi
export GDK_BACKEND=x11 GSK_RENDERER=cairo NO_COLOR=1

source "$(dirname "$0")/stream-common.sh"
if [[ "${1:-}" != "--no-build" ]]; then
  "$ROOT/scripts/install-deps.sh"
  "$ROOT/scripts/configure.sh" "$BUILD"
  cmake --build "$BUILD" --parallel 4 --target hypr-sim ovrin-server ovrin
fi
trap stream_cleanup EXIT
# The client's copies of pasted files stay inside the run's folder.
export OVRIN_CLIPBOARD_DIR
stream_start_sim 1280x720 desktop
OVRIN_CLIPBOARD_DIR=$STREAM_DIR/client-spool
OVRIN_LOG=info,ovrin_server::clipboard=debug stream_start_server

fail() {
  echo "clipboard-e2e: $*" >&2
  echo "---- client log (last lines)" >&2
  tail -n 20 "$STREAM_DIR/client.log" >&2 || true
  echo "---- server log (last lines)" >&2
  tail -n 20 "$STREAM_DIR/server.log" >&2 || true
  exit 1
}

# stop_checked NAME PID STATUS: sends PID a SIGTERM (one that has ended ignores it) and
# fails unless it ends with STATUS.
stop_checked() {
  local status=0
  kill -TERM "$2" 2>/dev/null || true
  wait "$2" || status=$?
  ((status == $3)) || fail "$1 ended with status $status, expected $3"
}

# sim COMMAND...: one line on the stand-in's control socket; prints its reply.
control_socket=$(find "$STREAM_DIR" -name control.sock -print -quit) || fail "find ended with status $?"
sim() {
  python3 - "$control_socket" "$*" <<'EOF' || fail "python3 (the stand-in's control socket) ended with status $?"
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
reply = b""
while not reply.endswith(b"\n"):
    part = s.recv(4096)
    if not part:
        break
    reply += part
print(reply.decode().strip())
EOF
}

# pasted_text MIME: sets `pasted` to the last text the stand-in's pasting client read in MIME.
pasted=
pasted_text() {
  pasted=$(
    python3 - "$STREAM_DIR/record.jsonl" "$1" <<'EOF'
import json, sys
last = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        entry = json.loads(line)
    except ValueError:
        continue
    if entry.get("request") == "pasted" and entry.get("args", [None])[0] == sys.argv[2]:
        last = entry["args"][1]
if last is not None:
    sys.stdout.write(last)
EOF
  ) || fail "python3 (reading the stand-in's record) ended with status $?"
}

# within SECONDS COMMAND...: retries COMMAND every 0.2 s until it succeeds or SECONDS pass.
within() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

OVRIN_LOG=info,ovrin=debug,ovrin::clipboard=debug,ovrin::clipboard_ui=debug \
  "$BUILD/ovrin/app/ovrin" --connect "127.0.0.1:$PORT" >"$STREAM_DIR/client.log" 2>&1 &
WINDOW_PID=$!
STARTED_PIDS+=("$WINDOW_PID")
connected() { grep -q ' statistics ' "$STREAM_DIR/client.log"; }
within 30 connected || fail "the window never connected"

# 1. Client to server: xclip owns the clipboard, a remote application pastes it.
text="copied on the client $RANDOM"
printf '%s' "$text" >"$STREAM_DIR/local.txt"
# -quiet keeps xclip from going into the background on its own: it stays this script's
# child, and ends by itself once the window takes the clipboard (check 2).
xclip -quiet -selection clipboard -i "$STREAM_DIR/local.txt" >/dev/null 2>&1 &
XCLIP_PID=$!
STARTED_PIDS+=("$XCLIP_PID")
remote_pasted() {
  sim paste text/plain >/dev/null
  sleep 0.3
  pasted_text text/plain
  [[ "$pasted" == "$text" ]]
}
within 15 remote_pasted || fail "a remote paste did not give \"$text\" (got \"$pasted\")"
echo "clipboard-e2e: text copied with xclip arrived at the remote paste"

# 2. Server to client: a remote application owns the selection, xclip pastes it.
remote_text="copied on the remote desktop $RANDOM"
printf '%s' "$remote_text" >"$STREAM_DIR/remote.txt"
sim receive-data text/plain "$STREAM_DIR/remote.txt" >/dev/null
sim selection text/plain >/dev/null
local_pasted() {
  [[ "$(timeout 5 xclip -o -selection clipboard -t text/plain 2>/dev/null)" == "$remote_text" ]]
}
within 15 local_pasted || fail "xclip -o did not give the remote selection"
echo "clipboard-e2e: the remote selection came out of xclip -o"

# 3. Remote files to the client: xclip pastes the list as text/uri-list.
mkdir -p "$STREAM_DIR/remote-files/folder"
printf 'first file %s\n' "$RANDOM" >"$STREAM_DIR/remote-files/one.txt"
head -c 3000000 /dev/urandom >"$STREAM_DIR/remote-files/folder/two.bin"
printf 'file://%s\r\nfile://%s\r\n' "$STREAM_DIR/remote-files/one.txt" "$STREAM_DIR/remote-files/folder" \
  >"$STREAM_DIR/remote-list.txt"
sim receive-data text/uri-list "$STREAM_DIR/remote-list.txt" >/dev/null
sim selection text/uri-list >/dev/null
uris=
local_files() {
  uris=$(timeout 20 xclip -o -selection clipboard -t text/uri-list 2>/dev/null) || return 1
  [[ "$uris" == *one.txt* && "$uris" == *folder* ]]
}
within 20 local_files || fail "xclip -o -t text/uri-list did not name the remote files (got \"$uris\")"
uri_paths=$(python3 -c '
import sys, urllib.parse
for line in sys.stdin.read().splitlines():
    line = line.strip()
    if line.startswith("file://"):
        print(urllib.parse.unquote(line[len("file://"):]))' <<<"$uris") || fail "python3 (reading the pasted URIs) ended with status $?"
mapfile -t paths <<<"$uri_paths"
[[ ${#paths[@]} -eq 2 ]] || fail "expected two pasted paths, got: ${paths[*]}"
for p in "${paths[@]}"; do
  [[ "$p" == "$OVRIN_CLIPBOARD_DIR"/* ]] || fail "$p is not in the client's spool $OVRIN_CLIPBOARD_DIR"
  case "$(basename "$p")" in
    one.txt) cmp -s "$p" "$STREAM_DIR/remote-files/one.txt" || fail "$p differs from the remote one.txt" ;;
    folder) diff -r "$p" "$STREAM_DIR/remote-files/folder" >/dev/null || fail "$p differs from the remote folder" ;;
    *) fail "unexpected pasted path $p" ;;
  esac
done
echo "clipboard-e2e: the remote file list pasted as copies in the client's spool, equal to the originals"

# The server ends its session on SIGTERM with status 0 (it is stopped while the window is
# still connected: a signal after its client left would end it with 1), the window has no
# handler for it (128 + 15), and xclip has ended on its own.
stop_checked ovrin-server "$SERVER_PID" 0
stop_checked "the ovrin window" "$WINDOW_PID" 143
stop_checked "xclip -i" "$XCLIP_PID" 0
stop_checked hypr-sim "$SIM_PID" 0
echo "clipboard-e2e: every program it started ended as expected"
echo "clipboard-e2e: all checks passed"
