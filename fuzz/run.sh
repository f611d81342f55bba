#!/usr/bin/env bash
# Runs every fuzz target (fuzz/fuzz_*.cpp, built by CMake with libFuzzer and
# the address and undefined-behaviour sanitizers) for a bounded time, prints
# one summary line per target and exits non-zero when any target found
# something.
#
#   FUZZ_SECONDS  run time of each target (default 60)
#   FUZZ_CXX      the clang++ to build with (default clang++)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
# The shared corpus sits beside the checkout, or beside a folder above it
# (a worktree of it, say).
shared="$repo/../shared/corpus"
for up in "$repo/.." "$repo/../.." "$repo/../../.."; do
  if [[ -d $up/shared/corpus ]]; then
    shared="$(cd "$up/shared/corpus" && pwd -P)"
    break
  fi
done
out="$repo/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-clang++}"

if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

# Extra inputs and options of a target; the working corpus comes first so that
# new inputs are written there and never into the source tree.
target_arguments() {
  local name="$1"
  local dict="$repo/fuzz/$name.dict"
  if [[ $name == fuzz_connection && -f $dict && -f $shared/http.dict ]]; then
    # Its own words and the shared HTTP ones: libFuzzer takes one dictionary.
    mkdir -p "$out/dict"
    cat "$dict" "$shared/http.dict" >"$out/dict/$name.dict"
    dict="$out/dict/$name.dict"
  fi
  [[ -f $dict ]] || dict="$shared/http.dict"
  [[ -f $dict ]] && echo "-dict=$dict"
  case "$name" in
    fuzz_sniff) echo "-max_len=1100" ;;  # past the 512 bytes that count
  esac
  echo "$out/corpus/$name"
  [[ -d $repo/fuzz/regressions/$name ]] && echo "$repo/fuzz/regressions/$name"
  [[ -d $repo/fuzz/seeds/$name ]] && echo "$repo/fuzz/seeds/$name"
  # Raw request streams; the connection target reads their "--MARK--" lines
  # as the points where the client's writes end.
  if [[ ($name == fuzz_request || $name == fuzz_connection) && -d $shared/http1 ]]; then
    echo "$shared/http1"
  fi
  return 0
}

last_stat() {  # last_stat pattern file: the first number after the last match
  grep -o "$1 *[0-9]*" "$2" | tail -n 1 | grep -o '[0-9]*$' || true
}

shopt -s nullglob
targets=("$repo"/fuzz/fuzz_*.cpp)
targets=("${targets[@]%.cpp}")
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $repo/fuzz" >&2
  exit 2
fi

mkdir -p "$out/logs"
build_log="$out/logs/build.log"
echo "building ${#targets[@]} targets with $cxx (log: $build_log)" >&2
if ! { cmake -S "$repo" -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DSCRIPT_SERVER_FUZZ=ON -DSCRIPT_SERVER_TESTS=OFF &&
  cmake --build "$out/build" -j"${JOBS:-2}" --target "${targets[@]##*/}"; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  exit 2
fi

summaries=()
failed=0
for target in "${targets[@]}"; do
  name="${target##*/}"
  log="$out/logs/$name.log"
  artifacts="$out/artifacts/$name"
  mkdir -p "$out/corpus/$name" "$artifacts"
  mapfile -t args < <(target_arguments "$name")
  echo "running $name for ${seconds}s (log: $log)" >&2
  rc=0
  "$out/build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${args[@]}" >"$log" 2>&1 || rc=$?

  runs="$(last_stat 'stat::number_of_executed_units:' "$log")"
  cov="$(last_stat 'cov:' "$log")"
  corpus="$(find "$out/corpus/$name" -type f | wc -l)"
  if ((rc == 0)); then
    summaries+=("$(printf '%-18s ok       %10s runs  cov %-6s corpus %s' \
      "$name" "${runs:-?}" "${cov:-?}" "$corpus")")
  else
    failed=1
    artifact="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    reason="$(grep -m 1 -E 'invariant broken:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' \
      "$log" || true)"
    summaries+=("$(printf '%-18s FINDING  exit %s  %s  input: %s' \
      "$name" "$rc" "${reason:0:160}" "${artifact:-see $log}")")
  fi
done

printf '%s\n' "${summaries[@]}"
exit "$failed"
