#!/usr/bin/env bash
# A/B run of two builds of script-server: server CPU per request of each, in
# paired rounds, so that a change is kept only when it shows a gain.
#
#   bench/ab.sh BASE [CANDIDATE]
#
# BASE and CANDIDATE are git revisions (CANDIDATE defaults to the work tree as
# it is, uncommitted changes included). Each is built in Release under
# build/ab/. Both servers run on CPU 0 in turn, wrk (one thread) on CPU 1,
# in a private network namespace (so port 18123 may be in use elsewhere), on
# the comparison's files. Within a round the two run back to back, their
# order swapped every round, because this machine drifts between fast and
# slow phases: only the per-round ratios mean much. Printed per scenario:
# each build's median CPU µs per request and requests/s, and the median
# (min–max) of the per-round ratios CANDIDATE ÷ BASE (below 1: the candidate
# is cheaper).
#
# Environment:
#   ROUNDS=8 SECONDS_PER_ROUND=3   rounds, and seconds per wrk run
#   SCENARIOS="small close range ranges 404 304 medium"
#                                   any of: small close range ranges 404 304 medium
#                                   large close1. ranges: three ranges of small.js,
#                                   a multipart/byteranges reply on a kept connection;
#                                   close1: one connection at a time (every request
#                                   wakes the loop, the light-load case)
# Needs root (unshare -n), wrk, taskset, curl.
set -euo pipefail

ROUNDS=${ROUNDS:-8}
SECS=${SECONDS_PER_ROUND:-3}
SCENARIOS=${SCENARIOS:-small close range ranges 404 304 medium}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PORT=18123

die() {
  echo "ab: $*" >&2
  exit 1
}
(($# >= 1 && $# <= 2)) || die "usage: bench/ab.sh BASE [CANDIDATE]"
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number"
[[ $SECS =~ ^[1-9][0-9]*$ ]] || die "SECONDS_PER_ROUND must be a positive whole number"
# Checked before anything is built or started: a bad name would otherwise
# end the run with a server still up.
for scenario in $SCENARIOS; do
  case $scenario in
  small | close | close1 | range | ranges | 404 | 304 | medium | large) ;;
  *) die "no scenario '$scenario'" ;;
  esac
done
for tool in wrk taskset curl unshare git cmake; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

WORK=$(mktemp -d /tmp/script-server-ab.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# build NAME REVISION (empty: the work tree): copies the Release binary to
# $WORK/NAME. A revision is checked out once under build/ab/src-<commit> and
# built in build/ab/<commit>, both kept for the next run (make clean removes
# them; git worktree prune then forgets the checkout).
build() {
  local name=$1 rev=$2 src out sha
  if [[ -z $rev ]]; then
    src=$REPO
    out=$REPO/build/ab/worktree
  else
    sha=$(git -C "$REPO" rev-parse --verify -q "$rev^{commit}") || die "no revision '$rev'"
    src=$REPO/build/ab/src-$sha
    out=$REPO/build/ab/$sha
    if [[ ! -d $src ]]; then
      git -C "$REPO" worktree prune
      git -C "$REPO" worktree add -q --detach "$src" "$sha" || die "cannot check out $rev"
    fi
  fi
  cmake -S "$src" -B "$out" -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF >/dev/null ||
    die "cannot configure ${rev:-the work tree}"
  cmake --build "$out" -j2 --target script-server >/dev/null || die "cannot build ${rev:-the work tree}"
  cp "$out/script-server" "$WORK/$name"
}

echo "ab: building ${1} and ${2:-the work tree}" >&2
build base "$1"
build candidate "${2:-}"
A=$WORK/base
B=$WORK/candidate

# The comparison's files, one modification time for all.
mkdir -p "$WORK/root/scripts"
head -c 1024 <(yes 'console.log("script-server benchmark payload");') >"$WORK/root/scripts/small.js"
head -c 65536 <(yes 'function add(a, b) { return a + b; } // a medium-sized script') \
  >"$WORK/root/scripts/medium.js"
head -c 16777216 /dev/urandom >"$WORK/root/scripts/large.bin"
touch -r "$WORK/root/scripts/small.js" "$WORK/root/scripts"/*

# The rounds, inside a network namespace of their own; one line per run:
# SCENARIO ROUND NAME REQUESTS CPU_TICKS.
unshare -n bash -s "$WORK" "$A" "$B" "$ROUNDS" "$SECS" "$PORT" "$SCENARIOS" >"$WORK/runs" <<'IN'
set -euo pipefail
WORK=$1 A=$2 B=$3 ROUNDS=$4 SECS=$5 PORT=$6 SCENARIOS=$7
ip link set lo up
base=http://127.0.0.1:$PORT
lm=
pid=
# Whatever ends the rounds, the server of the moment goes with them.
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null || true' EXIT
start() { # start BIN: the pid, once it answers
  (cd "$WORK/root" && exec taskset -c 0 "$1" >/dev/null 2>&1) &
  local pid=$! i
  for i in $(seq 200); do
    curl -s -o /dev/null "$base/scripts/small.js" && { echo "$pid"; return; }
    sleep 0.05
  done
  kill "$pid"
  echo "ab: $1 does not answer" >&2
  exit 1
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wrk_args() { # wrk_args SCENARIO: connections, path and header
  case $1 in
  small) echo "64|/scripts/small.js|" ;;
  close) echo "32|/scripts/small.js|Connection: close" ;;
  close1) echo "1|/scripts/small.js|Connection: close" ;;
  range) echo "64|/scripts/large.bin|Range: bytes=0-1023" ;;
  ranges) echo "64|/scripts/small.js|Range: bytes=0-99,400-499,-100" ;;
  404) echo "64|/scripts/missing.js|" ;;
  304) echo "64|/scripts/small.js|If-Modified-Since: $lm" ;;
  medium) echo "64|/scripts/medium.js|" ;;
  large) echo "4|/scripts/large.bin|" ;;
  *) echo "ab: no scenario '$1'" >&2; exit 1 ;;
  esac
}
for scenario in $SCENARIOS; do
  for round in $(seq "$ROUNDS"); do
    order="base candidate"
    ((round % 2 == 0)) && order="candidate base"
    for name in $order; do
      bin=$A
      [[ $name == candidate ]] && bin=$B
      pid=$(start "$bin")
      if [[ -z $lm ]]; then
        lm=$(curl -s -D - -o /dev/null "$base/scripts/small.js" | tr -d '\r' |
          sed -n 's/^Last-Modified: //p')
      fi
      IFS='|' read -r conns path header <<<"$(wrk_args "$scenario")"
      h=()
      [[ -z $header ]] || h=(-H "$header")
      t0=$(ticks "$pid")
      out=$(taskset -c 1 wrk -t1 -c"$conns" -d"${SECS}s" "${h[@]}" "$base$path")
      t1=$(ticks "$pid")
      kill "$pid"
      wait "$pid" 2>/dev/null || true
      pid=
      n=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
      echo "$scenario $round $name $n $((t1 - t0))"
    done
  done
done
IN

python3 - "$WORK/runs" "$SECS" "$(getconf CLK_TCK)" "$1" "${2:-work tree}" <<'PY'
import statistics, sys
from collections import defaultdict
path, secs, tck, base_rev, cand_rev = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
runs = defaultdict(dict)
order = []
for line in open(path):
    scenario, rnd, name, n, ticks = line.split()
    if scenario not in order:
        order.append(scenario)
    runs[(scenario, rnd)][name] = (int(n), int(ticks))
def us(n, t):
    return t / tck * 1e6 / n if n else float("nan")
print(f"| scenario | base CPU µs/req | candidate CPU µs/req | base req/s | candidate req/s | CPU candidate ÷ base |")
print("|---|---:|---:|---:|---:|---:|")
for s in order:
    rows = [v for (sc, _), v in runs.items() if sc == s and len(v) == 2]
    a = [us(*r["base"]) for r in rows]
    b = [us(*r["candidate"]) for r in rows]
    ratios = [y / x for x, y in zip(a, b)]
    print(f"| {s} | {statistics.median(a):.2f} | {statistics.median(b):.2f} | "
          f"{statistics.median(r['base'][0] for r in rows) / secs:.0f} | "
          f"{statistics.median(r['candidate'][0] for r in rows) / secs:.0f} | "
          f"{statistics.median(ratios):.3f} ({min(ratios):.3f}–{max(ratios):.3f}) |")
print(f"\nbase {base_rev}, candidate {cand_rev}; {len(rows)} paired rounds of {secs} s per scenario.")
PY
