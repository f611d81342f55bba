#!/usr/bin/env bash
# Soaks of the real server binary.
# Usage: tests/soak/run.sh soak|hostile|idle [path/to/script-server]
#   (else $SCRIPT_SERVER_BIN, else build/release/script-server)
#   soak:    200 concurrent loopback clients for SOAK_SECONDS (default 60),
#            then a check that the server is back to its idle state.
#   hostile: attacked side by side under a 1 GiB address-space limit for
#            HOSTILE_SECONDS (default 60); see hostile.py for the other knobs.
#   idle:    kept-alive idle connections up to the descriptor limit, then past
#            it; IDLE_CONNECTIONS (default 19000) and IDLE_SERVER_NOFILE (20000).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

scenario="${1:-}"
case "$scenario" in
  soak | hostile | idle) ;;
  *)
    echo "usage: $0 soak|hostile|idle [path/to/script-server]" >&2
    exit 2
    ;;
esac
bin="${2:-${SCRIPT_SERVER_BIN:-$repo/build/release/script-server}}"
if [ ! -x "$bin" ]; then
  echo "soak: no server binary at $bin (build it first, e.g. make release)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
command -v python3 >/dev/null || { echo "soak: python3 is required" >&2; exit 2; }

# whole_seconds NAME VALUE MINIMUM: VALUE, or a usage error.
whole_seconds() {
  if ! [[ "$2" =~ ^[0-9]+$ ]] || [ "$2" -lt "$3" ]; then
    echo "soak: $1 must be a whole number of seconds, at least $3, got '$2'" >&2
    exit 2
  fi
  echo "$2"
}

# The scripts stop themselves; the outer limit only guards against a stuck
# interpreter. The server dies with the script (parent-death signal).
export PYTHONDONTWRITEBYTECODE=1
case "$scenario" in
  soak)
    seconds="$(whole_seconds SOAK_SECONDS "${SOAK_SECONDS:-60}" 1)"
    exec timeout --kill-after=5 "$((seconds + 50))" \
      python3 "$here/soak.py" --binary "$bin" --seconds "$seconds"
    ;;
  hostile)
    command -v prlimit >/dev/null || { echo "soak: prlimit (util-linux) is required" >&2; exit 2; }
    seconds="$(whole_seconds HOSTILE_SECONDS "${HOSTILE_SECONDS:-60}" 5)"
    exec timeout --kill-after=10 "$((3 * seconds + 400))" \
      python3 "$here/hostile.py" --binary "$bin" --seconds "$seconds"
    ;;
  idle)
    exec timeout --kill-after=10 600 python3 "$here/idle_limit.py" --binary "$bin"
    ;;
esac
