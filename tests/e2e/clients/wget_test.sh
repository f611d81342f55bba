#!/usr/bin/env bash
# wget -c resumes an interrupted download from a truncated local copy.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

head -c 300000 /dev/urandom >"$WORK/scripts/big.bin"
start_server
cd "$WORK/client"
head -c 100001 "$WORK/scripts/big.bin" >big.bin

rc=0
wget -c -S -T 20 -t 1 "$BASE/scripts/big.bin" 2>wget.log || rc=$?
check_eq "wget -c exit status" "$rc" 0
check "wget was answered with 206" grep -q "HTTP/1.1 206 Partial Content" wget.log
check "the 206 covers exactly the missing tail" grep -q "Content-Range: bytes 100001-299999/300000" wget.log
check "resumed file is byte-identical" cmp -s big.bin "$WORK/scripts/big.bin"
if [ "$FAILURES" -ne 0 ]; then sed 's/^/    /' wget.log; fi

finish
