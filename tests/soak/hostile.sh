#!/usr/bin/env bash
# Hostile soaks of the real server binary.
# Usage: tests/soak/hostile.sh hostile|idle [path/to/script-server]
#   (else $SCRIPT_SERVER_BIN, else build/release/script-server)
#   hostile: attacked side by side under a 1 GiB address-space limit for
#            HOSTILE_SECONDS (default 60); see hostile.py for the other knobs.
#   idle:    kept-alive idle connections up to the descriptor limit, then past
#            it; IDLE_CONNECTIONS (default 19000) and IDLE_SERVER_NOFILE (20000).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

scenario="${1:-}"
case "$scenario" in
  hostile | idle) ;;
  *)
    echo "usage: $0 hostile|idle [path/to/script-server]" >&2
    exit 2
    ;;
esac
bin="${2:-${SCRIPT_SERVER_BIN:-}}"
if [ -z "$bin" ]; then
  bin="$repo/build/release/script-server"
fi
if [ ! -x "$bin" ]; then
  echo "soak: no server binary at $bin (build it first, e.g. make release)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
command -v python3 >/dev/null || { echo "soak: python3 is required" >&2; exit 2; }
command -v prlimit >/dev/null || { echo "soak: prlimit (util-linux) is required" >&2; exit 2; }

# The scripts stop themselves; the outer limit only guards against a stuck
# interpreter. The server dies with the script (parent-death signal).
export PYTHONDONTWRITEBYTECODE=1
if [ "$scenario" = hostile ]; then
  seconds="${HOSTILE_SECONDS:-60}"
  if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 5 ]; then
    echo "soak: HOSTILE_SECONDS must be a whole number of seconds, at least 5, got '$seconds'" >&2
    exit 2
  fi
  exec timeout --kill-after=10 "$((3 * seconds + 400))" \
    python3 "$here/hostile.py" --binary "$bin" --seconds "$seconds"
fi
exec timeout --kill-after=10 600 python3 "$here/idle_limit.py" --binary "$bin"
