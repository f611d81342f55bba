#!/usr/bin/env bash
# Checks the Windows zip: exactly script-server.exe and README-windows.txt,
# the .exe that make windows built, linked statically (it imports the host's
# own DLLs only: no C++ or GCC runtime, no winpthread), the text with
# Windows line ends. Usage: packaging/windows/test.sh ZIP
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip_file=$1
# shellcheck source=../../tests/e2e/common.sh
source "$root/tests/e2e/common.sh"
command -v unzip >/dev/null || echo "unzip unzip" | install_missing

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check_eq "the zip holds the .exe and the text, nothing else" \
  "$(unzip -Z1 "$zip_file" | sort | tr '\n' ' ')" "README-windows.txt script-server.exe "
unzip -q "$zip_file" -d "$work"
check "the .exe is the one make windows built" cmp -s "$work/script-server.exe" "$root/build/windows/script-server.exe"

imports=$(x86_64-w64-mingw32-objdump -p "$work/script-server.exe" | sed -n 's/^\tDLL Name: //p' | sort -f | tr '\n' ' ')
echo "  imports: $imports"
check "it imports DLLs" test -n "$imports"
check_eq "no runtime DLL to ship beside it" \
  "$(grep -ioE 'lib(stdc\+\+|gcc_s|winpthread)[^ ]*' <<<"$imports" || true)" ""
# Every import is one of the host's own DLLs.
others=$(tr ' ' '\n' <<<"$imports" | grep -viE '^(kernel32|msvcrt|ws2_32|mswsock|bcrypt|advapi32|ntdll|user32|shell32)\.dll$' | grep -v '^$' || true)
check_eq "only the host's own DLLs" "$others" ""

text=$work/README-windows.txt
check "the text has Windows line ends" test "$(grep -c $'\r$' "$text")" -eq "$(wc -l <"$text")"
for needed in '"scripts"' 18123 Firewall 'Ctrl\+C' 'sc.exe create' 'sc.exe start' 'sc.exe stop' \
  'sc.exe delete' script-server.log -AtLogOn registry; do
  check "the text covers $needed" grep -qE -- "$needed" "$text"
done
echo "  $CHECKS checks, $FAILURES failed"
[ "$FAILURES" -eq 0 ]
