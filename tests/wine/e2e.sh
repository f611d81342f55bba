#!/usr/bin/env bash
# The Windows program end to end under Wine: the start-up tests (built for
# Linux, starting the .exe through wine), curl's and Python's client tests,
# and the same raw exchanges as the Linux program, compared byte for byte.
#   tests/wine/e2e.sh WINDOWS-EXE LINUX-BINARY STARTUP-TEST
# Run through tests/wine/run.sh inside a network namespace of its own (make
# e2e-windows): the wineserver must be the namespace's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
linux_bin=$2
startup_test=$3

# Types the Linux host's table has and a fresh prefix lacks.
wine reg add 'HKCR\.js' /v 'Content Type' /t REG_SZ /d 'text/javascript' /f </dev/null >/dev/null 2>&1

failed=()
echo "== start-up tests against the .exe"
SCRIPT_SERVER_LAUNCHER=wine SCRIPT_SERVER_PROGRAM=$exe timeout 600 "$startup_test" || failed+=(startup)
echo "== client tests against the .exe"
SCRIPT_SERVER_LAUNCHER=wine timeout 600 bash "$here/../e2e/clients/run.sh" "$exe" curl python ||
  failed+=(clients)
echo "== the same bytes as the Linux program"
timeout 300 bash "$here/../e2e/clients/same_bytes_test.sh" "$linux_bin" "$exe" || failed+=(same-bytes)

if [ ${#failed[@]} -gt 0 ]; then
  echo "e2e-windows failed: ${failed[*]}"
  exit 1
fi
echo "e2e-windows: all passed"
