#!/usr/bin/env bash
# Python urllib.request: download and Range (python_clients.py).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

head -c 70000 /dev/urandom >"$WORK/scripts/data.bin"
start_server

rc=0
timeout 60 python3 "$(dirname "$0")/python_clients.py" "$WORK" || rc=$?
check_eq "python clients" "$rc" 0

finish
