#!/usr/bin/env bash
# End-to-end tests with real clients. Usage: run.sh [SERVER-BINARY]
# (or SCRIPT_SERVER_BIN=...). Installs the clients a fresh machine lacks,
# then runs each client's test in turn: the server's port is fixed, so
# they can never run side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

bin=${1:-${SCRIPT_SERVER_BIN:-$root/build/release/script-server}}
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac
if [ ! -x "$bin" ]; then
  echo "no server binary at $bin; build it first" >&2
  exit 2
fi
export SCRIPT_SERVER_BIN=$bin

# shellcheck source-path=SCRIPTDIR source=../common.sh
source "$here/../common.sh"
# command, then the Debian package that provides it
install_missing <<'LIST'
curl curl
wget wget
aria2c aria2
nginx nginx
chromium chromium
node nodejs
python3 python3
LIST

tests=(curl wget aria2 node python chromium nginx)
passed=0
failed=0
failed_names=()
start=$SECONDS
for t in "${tests[@]}"; do
  echo "== $t"
  rc=0
  timeout 180 bash "$here/${t}_test.sh" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "PASS $t"
    passed=$((passed + 1))
  else
    echo "FAIL $t (exit $rc)"
    failed=$((failed + 1))
    failed_names+=("$t")
  fi
done

echo "== e2e summary ($((SECONDS - start))s)"
if [ "$failed" -gt 0 ]; then echo "failed: ${failed_names[*]}"; fi
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
