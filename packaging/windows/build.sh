#!/usr/bin/env bash
# Builds script-server-VERSION-win64.zip: the static script-server.exe of
# `make windows`, run-script-server.cmd (which starts it in a window that
# stays open once it ends) and README-windows.txt, the two texts with
# Windows line ends.
#   packaging/windows/build.sh [OUTPUT-DIR]     (default: build)
# VERSION is the upstream part of the Debian changelog's version, and every
# time stamp in the zip is the changelog's, so the same tree gives the same zip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build}
exe=$root/build/windows/script-server.exe
[ -f "$exe" ] || { echo "no $exe: run make windows first" >&2; exit 2; }
command -v zip >/dev/null || {
  echo "installing zip"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends zip unzip >/dev/null
}

changelog=$root/packaging/deb/changelog
# "script-server (0.1.0-1) unstable; ..." gives 0.1.0
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$changelog")
version=${version%-*}
stamp=$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' "$changelog" | head -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/script-server.exe"
for text in README-windows.txt run-script-server.cmd; do
  sed 's/$/\r/' "$here/$text" >"$work/$text"
done
TZ=UTC touch -d "$stamp" "$work/script-server.exe" "$work/README-windows.txt" \
  "$work/run-script-server.cmd"

mkdir -p "$out"
zip_file=$out/script-server-$version-win64.zip
rm -f "$zip_file"
(cd "$work" && TZ=UTC zip -q -X -D "$zip_file" script-server.exe run-script-server.cmd \
  README-windows.txt)
echo "$zip_file"
