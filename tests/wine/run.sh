#!/usr/bin/env bash
# Runs a command (ctest, or an end-to-end script) with Windows programs under
# Wine, in a Wine prefix of this build's own.
#   tests/wine/run.sh PREFIX_DIR COMMAND [ARG...]
# The wineserver and Wine's services are started first, with every standard
# descriptor redirected: services started by the first test would inherit
# the test runner's output pipe and keep it waiting for ever. The prefix's
# wineserver is ended afterwards.
set -euo pipefail

prefix=$1
shift
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all LANG=C.UTF-8
unset DISPLAY
mkdir -p "$WINEPREFIX"

# Kept running between test programs: a cold start costs seconds each time.
wineserver -p 600 </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
# Creates the prefix on first use (seconds) and starts Wine's services.
timeout 300 wine wineboot </dev/null >/dev/null 2>&1

"$@"
