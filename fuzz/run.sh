#!/usr/bin/env bash
# Builds every fuzz/fuzz_*.cpp target with libFuzzer and the address and
# undefined-behaviour sanitizers, runs each for a bounded time, prints one
# summary line per target and exits non-zero when any target found something.
#
#   FUZZ_SECONDS  run time of each target (default 60)
#   FUZZ_CXX      the clang++ to build with (default clang++)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
src_dir="$(realpath "$repo/src")"
shared="$repo/../shared/corpus"
out="$repo/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-clang++}"

if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

cxxflags=(-g -O1 -std=c++20 -Wall -Wextra -pthread
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$repo/src" -I"$repo")

# Prints every file that `target` depends on, one per line: the headers it
# includes, directly or through other files, and the src/ sources that go with
# those headers (foo.h -> foo.cpp) together with what they include in turn. So
# a target is built from the sources it needs, not from the whole server.
dependencies() {
  local -a queue=("$1")
  local -A seen=(["$1"]=1)
  local file inc candidate path
  while ((${#queue[@]})); do
    file="${queue[0]}"
    queue=("${queue[@]:1}")
    while IFS= read -r inc; do
      path=""
      for candidate in "$(dirname "$file")/$inc" "$repo/src/$inc" "$repo/$inc"; do
        if [[ -f $candidate ]]; then
          path="$(realpath "$candidate")"
          break
        fi
      done
      [[ -n $path && -z ${seen[$path]:-} ]] || continue
      seen[$path]=1
      queue+=("$path")
      echo "$path"
      if [[ $path == "$src_dir/"*.h && -f ${path%.h}.cpp && -z ${seen[${path%.h}.cpp]:-} ]]; then
        seen[${path%.h}.cpp]=1
        queue+=("${path%.h}.cpp")
        echo "${path%.h}.cpp"
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
}

# Rebuilds the target when it is missing or older than anything it is made of.
build_target() {
  local name="$1" src="$2" bin="$out/bin/$1"
  local -a deps sources=()
  mapfile -t deps < <(dependencies "$src")
  local dep stale=0
  [[ -x $bin && $bin -nt ${BASH_SOURCE[0]} && $bin -nt $src ]] || stale=1
  for dep in "${deps[@]}"; do
    [[ $dep == *.cpp ]] && sources+=("$dep")
    [[ $stale == 1 || $bin -nt $dep ]] || stale=1
  done
  if [[ $stale == 1 ]]; then
    echo "building $name from ${#sources[@]} source file(s) besides the target" >&2
    "$cxx" "${cxxflags[@]}" "$src" "${sources[@]}" -o "$bin"
  fi
}

# Extra inputs and options of a target; the working corpus comes first so that
# new inputs are written there and never into the source tree.
target_arguments() {
  local name="$1"
  local dict="$repo/fuzz/$name.dict"
  [[ -f $dict ]] || dict="$shared/http.dict"
  [[ -f $dict ]] && echo "-dict=$dict"
  case "$name" in
    fuzz_sniff) echo "-max_len=1100" ;;  # past the 512 bytes that count
  esac
  echo "$out/corpus/$name"
  [[ -d $repo/fuzz/regressions/$name ]] && echo "$repo/fuzz/regressions/$name"
  if [[ $name == fuzz_request && -d $shared/http1 ]]; then echo "$shared/http1"; fi
  return 0
}

last_stat() {  # last_stat pattern file: the first number after the last match
  grep -o "$1 *[0-9]*" "$2" | tail -n 1 | grep -o '[0-9]*$' || true
}

shopt -s nullglob
targets=("$repo"/fuzz/fuzz_*.cpp)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $repo/fuzz" >&2
  exit 2
fi

mkdir -p "$out/bin" "$out/logs"
for src in "${targets[@]}"; do
  build_target "$(basename "$src" .cpp)" "$src"
done

summaries=()
failed=0
for src in "${targets[@]}"; do
  name="$(basename "$src" .cpp)"
  log="$out/logs/$name.log"
  artifacts="$out/artifacts/$name"
  mkdir -p "$out/corpus/$name" "$artifacts"
  mapfile -t args < <(target_arguments "$name")
  echo "running $name for ${seconds}s (log: $log)" >&2
  rc=0
  "$out/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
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
