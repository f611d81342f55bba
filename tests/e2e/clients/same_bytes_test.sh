#!/usr/bin/env bash
# The Linux program and the Windows one (under Wine) give the same bytes for
# the same requests on the same folder: same_bytes.py's raw exchanges against
# each in turn, compared apart from Date values and multipart boundaries.
#   same_bytes_test.sh LINUX-BINARY WINDOWS-EXE
# Run inside a network namespace whose wineserver is already running
# (tests/wine/run.sh does it); Wine's registry gets the media types it lacks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux_bin=$1
windows_exe=$2
# shellcheck source-path=SCRIPTDIR source=../common.sh
source "$here/../common.sh"

WORK=$(mktemp -d /tmp/script-server-same.XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then stop_pid "$SERVER_PID"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM

# One folder for both: the same names, bytes and modification times.
S=$WORK/scripts
mkdir "$S"
printf 'console.log("app");\n// padding to have two ranges\n' >"$S/app.js"
printf 'body { color: red; }\n' >"$S/style.css"
printf '<!DOCTYPE html><title>t</title>\n' >"$S/page.html"
printf '<html><body>sniffed</body></html>\n' >"$S/page.dat"
printf 'plain notes\n' >"$S/notes.txt"
printf 'zh();\n' >"$S/中文.js"
python3 -c 'import random,sys; random.seed(7); sys.stdout.buffer.write(random.randbytes(1 << 20))' >"$S/data.bin"
touch -d @1700000000 "$S"/*

# The Windows program takes media types from the registry, which lacks some
# that the Linux host's table has; the other types used here both hosts agree on.
wine reg add 'HKCR\.js' /v 'Content Type' /t REG_SZ /d 'text/javascript' /f </dev/null >/dev/null 2>&1

port_open() { (exec 3<>/dev/tcp/127.0.0.1/18123) 2>/dev/null; }

# exchanges NAME COMMAND...: starts the server in $WORK, writes its replies to $WORK/NAME.out.
exchanges() {
  local name=$1 i
  shift
  for ((i = 0; i < 150; i++)); do port_open || break; sleep 0.1; done
  (cd "$WORK" && exec "$@" >"$WORK/$name.stdout" 2>"$WORK/$name.stderr") &
  SERVER_PID=$!
  for ((i = 0; i < 300; i++)); do port_open && break; sleep 0.1; done
  local rc=0
  timeout 120 python3 "$here/same_bytes.py" "$WORK/$name.out" || rc=$?
  check_eq "$name: every case answered" "$rc" 0
  stop_pid "$SERVER_PID"
  SERVER_PID=
}

exchanges linux "$linux_bin"
exchanges windows wine "$windows_exe"

check "replies byte for byte the same" cmp "$WORK/linux.out" "$WORK/windows.out"
if ! cmp -s "$WORK/linux.out" "$WORK/windows.out"; then
  diff <(cat -v "$WORK/linux.out" | cut -c1-200) <(cat -v "$WORK/windows.out" | cut -c1-200) | head -40
fi
check_eq "the Linux program logged nothing" "$(cat "$WORK/linux.stderr")" ""
check_eq "the Windows program logged nothing" "$(cat "$WORK/windows.stderr")" ""
check_eq "the same banner" "$(cat "$WORK/windows.stdout")" "$(cat "$WORK/linux.stdout")"
echo "  $CHECKS checks, $FAILURES failed"
[ "$FAILURES" -eq 0 ]
