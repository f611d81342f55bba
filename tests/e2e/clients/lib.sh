# shellcheck shell=bash
# Sourced by every client test: a fresh folder with its own scripts/, the real
# binary started there on its fixed port, small check helpers, and a cleanup
# that stops what the test started (by pid) and removes the folder.

# shellcheck source-path=SCRIPTDIR source=../common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

PORT=18123
# shellcheck disable=SC2034  # used by the tests that source this file
BASE="http://127.0.0.1:$PORT"
BIN=${SCRIPT_SERVER_BIN:?SCRIPT_SERVER_BIN must name the server binary}
# A program that starts it ("wine" for the Windows build), or nothing.
LAUNCH=()
if [ -n "${SCRIPT_SERVER_LAUNCHER:-}" ]; then LAUNCH=("$SCRIPT_SERVER_LAUNCHER"); fi
WORK=$(mktemp -d /tmp/script-server-e2e.XXXXXX)
mkdir "$WORK/scripts" "$WORK/client"
SERVER_PID=
# Extra pids (a proxy, a browser) that the test registers for cleanup.
EXTRA_PIDS=()

cleanup() {
  local pid
  for pid in "${EXTRA_PIDS[@]}"; do stop_pid "$pid"; done
  if [ -n "$SERVER_PID" ]; then stop_pid "$SERVER_PID"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# A timeout or Ctrl-C must still reach the EXIT trap.
trap 'exit 143' TERM
trap 'exit 130' INT

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits (bounded) until something listens on port $1.
wait_for_port() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if port_open "$port"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Waits (bounded) until port $1 is free; another test may still hold it.
wait_port_free() {
  local port=$1 i
  for ((i = 0; i < 150; i++)); do
    if ! port_open "$port"; then return 0; fi
    sleep 0.2
  done
  echo "port $port stays in use by another process" >&2
  return 1
}

start_server() {
  wait_port_free "$PORT"
  (cd "$WORK" && exec "${LAUNCH[@]}" "$BIN" >"$WORK/server.out" 2>"$WORK/server.err") &
  SERVER_PID=$!
  if ! wait_for_port "$PORT" "$SERVER_PID" || ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "server did not start listening: $(cat "$WORK/server.err")" >&2
    exit 1
  fi
}

# check_match DESCRIPTION TEXT EXTENDED-REGEX
check_match() {
  CHECKS=$((CHECKS + 1))
  if grep -Eq -- "$3" <<<"$2"; then
    echo "  ok: $1"
  else
    echo "  FAILED: $1: '${2:0:300}' does not match /$3/"
    FAILURES=$((FAILURES + 1))
  fi
}

# Value of header $2 in the dumped head file $1 (last one wins, CR dropped).
header_of() {
  grep -i "^$2:" "$1" | tail -n 1 | cut -d: -f2- | sed 's/^ *//' | tr -d '\r'
}

# A client that drops a connection mid-reply must not take the server down.
finish() {
  if [ -n "$SERVER_PID" ]; then check "server still running" kill -0 "$SERVER_PID"; fi
  echo "  $CHECKS checks, $FAILURES failed"
  [ "$FAILURES" -eq 0 ]
}
