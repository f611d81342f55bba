#!/usr/bin/env bash
# aria2c fetches a 64 MiB file over four ranged connections.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

head -c 64M /dev/urandom >"$WORK/scripts/big.bin"
want=$(sha256sum "$WORK/scripts/big.bin" | cut -d' ' -f1)
start_server
cd "$WORK/client"

# 1 MiB pieces so that all four connections get work; aria2c verifies the
# checksum itself and the test checks it again.
rc=0
aria2c -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
  --max-tries=1 --timeout=30 --summary-interval=0 --console-log-level=warn \
  --download-result=hide --log=aria2.log --log-level=info \
  --checksum="sha-256=$want" -d . -o big.bin "$BASE/scripts/big.bin" || rc=$?
check_eq "aria2c exit status" "$rc" 0
check_eq "checksum equals the source's" "$(sha256sum big.bin | cut -d' ' -f1)" "$want"
connections=$(grep -c "Connecting to 127.0.0.1:$PORT" aria2.log || true)
check "aria2c opened four connections" test "$connections" -ge 4
ranges=$(grep -c "^Content-Range: bytes [0-9]*-[0-9]*/67108864" aria2.log || true)
check "aria2c was answered with ranges" test "$ranges" -ge 3
check "no connection failed" test "$(grep -c 'Download aborted' aria2.log || true)" -eq 0

finish
