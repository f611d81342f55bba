#!/usr/bin/env bash
# Soak: the real server under 200 concurrent loopback clients for SOAK_SECONDS
# (default 60), then checks that it is back to its idle state.
# Usage: tests/soak/run.sh [path/to/script-server]
#   (else $SCRIPT_SERVER_BIN, else build/release/script-server)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

bin="${1:-${SCRIPT_SERVER_BIN:-}}"
if [ -z "$bin" ]; then
  bin="$repo/build/release/script-server"
fi
if [ ! -x "$bin" ]; then
  echo "soak: no server binary at $bin (build it first, e.g. make release)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

seconds="${SOAK_SECONDS:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "soak: SOAK_SECONDS must be a whole number of seconds, got '$seconds'" >&2
  exit 2
fi
command -v python3 >/dev/null || { echo "soak: python3 is required" >&2; exit 2; }

# The script stops itself; the outer limit only guards against a stuck
# interpreter. The server dies with the script (parent-death signal).
export PYTHONDONTWRITEBYTECODE=1
exec timeout --kill-after=5 "$((seconds + 50))" \
  python3 "$here/soak.py" --binary "$bin" --seconds "$seconds"
