#!/usr/bin/env bash
# Node.js fetch and http.get over every kind of reply (node_clients.mjs).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

head -c 5000 /dev/urandom >"$WORK/scripts/data.bin"
printf 'document.title = "loaded by node";\n' >"$WORK/scripts/app.js"
touch -d "@$(($(date +%s) - 60))" "$WORK/scripts/app.js"
start_server

rc=0
timeout 60 node "$(dirname "$0")/node_clients.mjs" "$WORK" || rc=$?
check_eq "node clients" "$rc" 0

finish
