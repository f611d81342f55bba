#!/usr/bin/env bash
# curl against the real server: download, HEAD refused, If-Modified-Since,
# single and multiple ranges, resume.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

S=$WORK/scripts
head -c 200000 /dev/urandom >"$S/data.bin"
printf 'console.log("script one");\n' >"$S/app.js"
printf 'export const alphabet = "abcdefghijklmnopqrstuvwxyz";\n' >"$S/lib.js"
# Start in the past so that a later touch never lands in the future.
old=$(($(date +%s) - 60))
touch -d "@$old" "$S/app.js"
start_server
cd "$WORK/client"

# Prints the status code; a curl failure shows up as a code that cannot match.
get() {
  curl -sS --max-time 20 -w '%{http_code}' "$@" || echo " curl exit $?"
}

code=$(get -o data.bin "$BASE/scripts/data.bin")
check_eq "GET status" "$code" 200
check "download equals the file" cmp -s data.bin "$S/data.bin"

# HEAD is refused; the declared length of the withheld body must not make curl wait.
started=$SECONDS
code=$(curl -sS --max-time 10 -I -o head.txt -w '%{http_code}' "$BASE/scripts/data.bin" ||
  echo " curl exit $?")
check_eq "curl -I gives 405" "$code" 405
check "curl -I returns at once" test $((SECONDS - started)) -lt 5

# -R gives the local copy the server's Last-Modified, which -z then sends.
get -R -o app.js "$BASE/scripts/app.js" >/dev/null
code=$(get -z app.js -D ims1.head -o ims1.out "$BASE/scripts/app.js")
check_eq "-z on an unchanged file gives 304" "$code" 304
# curl reports 304 by itself when a 200 is not newer; the server must say it.
check_match "the server answered 304" "$(head -n 1 ims1.head)" '^HTTP/1\.1 304 '
check "304 has no body" test ! -s ims1.out
printf 'console.log("script two, changed");\n' >"$S/app.js"
touch -d "@$((old + 2))" "$S/app.js"
code=$(get -z app.js -o ims2.out "$BASE/scripts/app.js")
check_eq "-z after touch gives 200" "$code" 200
check "-z after touch gives the new bytes" cmp -s ims2.out "$S/app.js"

code=$(get -r 0-99 -D r1.head -o r1.out "$BASE/scripts/data.bin")
check_eq "-r 0-99 status" "$code" 206
check_eq "-r 0-99 Content-Range" "$(header_of r1.head Content-Range)" "bytes 0-99/200000"
head -c 100 "$S/data.bin" >r1.want
check "-r 0-99 bytes" cmp -s r1.out r1.want

code=$(get -r 0-4,10-14 -D r2.head -o r2.out "$BASE/scripts/lib.js")
check_eq "-r 0-4,10-14 status" "$code" 206
ctype=$(header_of r2.head Content-Type)
check_match "-r 0-4,10-14 is multipart" "$ctype" '^multipart/byteranges; boundary=[0-9a-f]{60}$'
b=${ctype#*boundary=}
size=$(stat -c %s "$S/lib.js")
part_type="text/javascript; charset=utf-8"
{
  printf -- '--%s\r\nContent-Range: bytes 0-4/%s\r\nContent-Type: %s\r\n\r\n' "$b" "$size" "$part_type"
  head -c 5 "$S/lib.js"
  printf -- '\r\n--%s\r\nContent-Range: bytes 10-14/%s\r\nContent-Type: %s\r\n\r\n' "$b" "$size" "$part_type"
  tail -c +11 "$S/lib.js" | head -c 5
  printf -- '\r\n--%s--\r\n' "$b"
} >r2.want
check "-r 0-4,10-14 parts and bytes" cmp r2.out r2.want

head -c 123457 "$S/data.bin" >resume.bin
code=$(get -C - -o resume.bin "$BASE/scripts/data.bin")
check_eq "-C - resumes with 206" "$code" 206
check "-C - gives a byte-identical file" cmp -s resume.bin "$S/data.bin"

finish
