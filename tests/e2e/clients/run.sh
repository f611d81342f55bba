#!/usr/bin/env bash
# End-to-end tests with real clients. Usage: run.sh [SERVER-BINARY [CLIENT...]]
# (or SCRIPT_SERVER_BIN=...; SCRIPT_SERVER_LAUNCHER=wine for the Windows
# build). Installs the clients a fresh machine lacks, then runs each client's
# test in turn (all of them unless some are named): the server's port is
# fixed, so they can never run side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

bin=${1:-${SCRIPT_SERVER_BIN:-$root/build/release/script-server}}
shift || true
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac
if [ ! -x "$bin" ]; then
  echo "no server binary at $bin; build it first" >&2
  exit 2
fi
export SCRIPT_SERVER_BIN=$bin

# shellcheck source-path=SCRIPTDIR source=../common.sh
source "$here/../common.sh"
tests=(curl wget aria2 node python chromium nginx)
if [ $# -gt 0 ]; then tests=("$@"); fi
# Each test's command, then the Debian package that provides it.
declare -A needs=([curl]="curl curl" [wget]="wget wget" [aria2]="aria2c aria2"
  [nginx]=$'nginx nginx\ncurl curl' [chromium]="chromium chromium" [node]="node nodejs"
  [python]="python3 python3")
for t in "${tests[@]}"; do
  [ -n "${needs[$t]:-}" ] || { echo "no client test named $t" >&2; exit 2; }
  echo "${needs[$t]}"
done | install_missing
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
