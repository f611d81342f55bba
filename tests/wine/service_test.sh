#!/usr/bin/env bash
# script-server.exe as a service of Wine's service manager: installed,
# started, queried, stopped and removed with sc. A started service reaches
# RUNNING and serves the "scripts" folder beside the .exe byte for byte; a
# stop lets a download in flight finish, reaches STOPPED with exit code 0
# and frees the port; a held port ends it STOPPED with a non-zero exit code
# and its log line in script-server.log beside the .exe.
#   tests/wine/service_test.sh WINDOWS-EXE
# Run through tests/wine/run.sh with a Wine prefix used by nothing else
# (services of one prefix can take each other's start), inside a network
# namespace of its own (make e2e-windows): the service listens on 18123.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
# shellcheck source-path=SCRIPTDIR source=../e2e/common.sh
source "$here/../e2e/common.sh"

WORK=$(mktemp -d /tmp/script-server-service.XXXXXX)
NAME=script-server-test
holder_pid=
download_pid=
cleanup() {
  stop_pid "$download_pid"
  stop_pid "$holder_pid"
  wine sc stop "$NAME" </dev/null >/dev/null 2>&1 || true
  wine sc delete "$NAME" </dev/null >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM

# A command with its output dropped, for check.
quiet() { "$@" </dev/null >/dev/null 2>&1; }
now() { date +%s.%N; }
ms_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%d", (b - a) * 1000 }'; }
port_open() { (exec 3<>/dev/tcp/127.0.0.1/18123) 2>/dev/null; }

# The state word of "sc query" (RUNNING, STOPPED, ...); the manager may not
# answer the first query after its start, so an empty answer is asked again.
state() {
  local out
  for _ in 1 2 3; do
    out=$(wine sc query "$NAME" </dev/null 2>/dev/null | tr -d '\r' || true)
    if [ -n "$out" ]; then
      awk '$1 == "STATE" { print $4 }' <<<"$out"
      return
    fi
    sleep 0.1
  done
}
# A field of "sc query" in decimal: WIN32_EXIT_CODE, SERVICE_EXIT_CODE.
field() { wine sc query "$NAME" </dev/null 2>/dev/null | tr -d '\r' | awk -v f="$1" '$1 == f { print $3 }'; }
# Polls until the service is in state $1 (at most $2 seconds).
wait_state() {
  local until=$(($(date +%s) + $2))
  while [ "$(date +%s)" -le "$until" ]; do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.02
  done
  return 1
}

# The .exe and its scripts in a folder of their own; the service starts in
# the system folder, so serving these shows it serves the folder beside it.
svc=$WORK/svc
mkdir -p "$svc/scripts"
cp "$exe" "$svc/script-server.exe"
printf 'console.log("service");\n' >"$svc/scripts/app.js"
python3 -c 'import random,sys; random.seed(30); sys.stdout.buffer.write(random.randbytes(8 << 20))' \
  >"$svc/scripts/big.bin"
bin_path=$(winepath -w "$svc/script-server.exe")

echo "== install and start"
check "sc create" quiet wine sc create "$NAME" binPath= "$bin_path"
check_eq "a new service is stopped" "$(state)" STOPPED
t0=$(now)
check "sc start" quiet wine sc start "$NAME"
check "it reaches RUNNING" wait_state RUNNING 20
echo "  start to RUNNING: $(ms_since "$t0") ms (sc start, then sc query every 20 ms)"
check "RUNNING means listening" port_open
curl -sS --max-time 10 -o "$WORK/app.js" http://127.0.0.1:18123/scripts/app.js || true
check "it serves the script beside the .exe, byte for byte" cmp -s "$WORK/app.js" "$svc/scripts/app.js"
curl -sS --max-time 20 -o "$WORK/big.bin" http://127.0.0.1:18123/scripts/big.bin || true
check "and a large one" cmp -s "$WORK/big.bin" "$svc/scripts/big.bin"
check "no scripts folder made in the system folder" test ! -e "$WINEPREFIX/drive_c/windows/scripts"
check "the log file beside the .exe is there and empty" test -f "$svc/script-server.log" -a ! -s "$svc/script-server.log"

echo "== stop with a download in flight"
rm -f "$WORK/slow.bin"
# 8 MiB at 4 MiB/s: about 2 s, so most of it is still to come at the stop.
curl -sS --max-time 30 --limit-rate 4M -o "$WORK/slow.bin" http://127.0.0.1:18123/scripts/big.bin &
download_pid=$!
sleep 0.5
t0=$(now)
check "sc stop" quiet wine sc stop "$NAME"
check "it reaches STOPPED" wait_state STOPPED 30
echo "  stop to STOPPED with a download in flight: $(ms_since "$t0") ms"
wait "$download_pid" || true
download_pid=
check "the download in flight got every byte" cmp -s "$WORK/slow.bin" "$svc/scripts/big.bin"
check_eq "exit code after a stop" "$(field WIN32_EXIT_CODE)" 0
freed=no
for _ in $(seq 100); do
  if python3 -c 'import socket; s = socket.socket(socket.AF_INET6); s.bind(("::", 18123))' 2>/dev/null; then
    freed=yes
    break
  fi
  sleep 0.05
done
check_eq "the port is free again" "$freed" yes

echo "== a held port"
python3 -c '
import socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 18123))
s.listen(1)
time.sleep(60)' &
holder_pid=$!
for _ in $(seq 100); do port_open && break; sleep 0.05; done
check "sc start" quiet wine sc start "$NAME"
check "it ends STOPPED" wait_state STOPPED 20
win32=$(field WIN32_EXIT_CODE)
check_eq "with the service-specific exit code (1066)" "$win32" 1066
check_eq "which is the program's status 1" "$(field SERVICE_EXIT_CODE)" 1
stop_pid "$holder_pid"
holder_pid=
log=$(cat "$svc/script-server.log" 2>/dev/null || true)
check "its log line is in script-server.log beside the .exe: $log" \
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :18123: bind: .+$' \
  <<<"$log"
check_eq "one line" "$(wc -l <<<"$log")" 1

echo "== remove"
check "sc delete" quiet wine sc delete "$NAME"
check_eq "the service is gone" "$(wine sc query "$NAME" </dev/null >/dev/null 2>&1 && echo there || echo gone)" gone

echo "service: $((CHECKS - FAILURES)) passed, $FAILURES failed"
[ "$FAILURES" -eq 0 ]
