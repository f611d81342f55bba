#!/usr/bin/env bash
# Checks the Windows zip: exactly script-server.exe, run-script-server.cmd and
# README-windows.txt; the .exe that make windows built, linked statically (it
# imports the host's own DLLs only: no C++ or GCC runtime, no winpthread);
# the texts with Windows line ends; and, under Wine, the .cmd as a
# double-click runs it with the port already taken: the program starts in
# the .cmd's folder, and its log line and exit code stay in the window.
# Usage: packaging/windows/test.sh ZIP
# Run through tests/wine/run.sh inside a network namespace of its own (make
# windows-zip-test): it listens on the fixed port.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip_file=$1
# shellcheck source=../../tests/e2e/common.sh
source "$root/tests/e2e/common.sh"
command -v unzip >/dev/null || echo "unzip unzip" | install_missing

work=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then stop_pid "$holder"; fi
  rm -rf "$work"
}
trap cleanup EXIT
check_eq "the zip holds the .exe, the .cmd and the text, nothing else" \
  "$(unzip -Z1 "$zip_file" | sort | tr '\n' ' ')" \
  "README-windows.txt run-script-server.cmd script-server.exe "
mkdir "$work/app"
unzip -q "$zip_file" -d "$work/app"
check "the .exe is the one make windows built" cmp -s "$work/app/script-server.exe" "$root/build/windows/script-server.exe"

imports=$(x86_64-w64-mingw32-objdump -p "$work/app/script-server.exe" | sed -n 's/^\tDLL Name: //p' | sort -f | tr '\n' ' ')
echo "  imports: $imports"
check "it imports DLLs" test -n "$imports"
check_eq "no runtime DLL to ship beside it" \
  "$(grep -ioE 'lib(stdc\+\+|gcc_s|winpthread)[^ ]*' <<<"$imports" || true)" ""
# Every import is one of the host's own DLLs.
others=$(tr ' ' '\n' <<<"$imports" | grep -viE '^(kernel32|msvcrt|ws2_32|mswsock|bcrypt|advapi32|ntdll|user32|shell32)\.dll$' | grep -v '^$' || true)
check_eq "only the host's own DLLs" "$others" ""

for text in README-windows.txt run-script-server.cmd; do
  check "$text has Windows line ends" \
    test "$(grep -c $'\r$' "$work/app/$text")" -eq "$(wc -l <"$work/app/$text")"
done
text=$work/app/README-windows.txt
for needed in '"scripts"' 18123 Firewall 'Ctrl\+C' 'sc.exe create' 'sc.exe start' 'sc.exe stop' \
  'sc.exe delete' script-server.log -AtLogOn registry 'cd /d' run-script-server.cmd \
  'script not found' '2>&1' 'U\+FFFD'; do
  check "the text covers $needed" grep -qE -- "$needed" "$text"
done

# The .cmd started from another folder, as a double-click may (an elevated
# one starts in System32), while something else holds the port.
python3 -c 'import socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 18123)); s.listen(); time.sleep(120)' &
holder=$!
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/18123) 2>/dev/null; }
for ((i = 0; i < 50; i++)); do port_taken && break; sleep 0.1; done
mkdir "$work/elsewhere"
launcher=$(winepath -w "$work/app/run-script-server.cmd")
shown=$(cd "$work/elsewhere" && timeout 60 wine cmd /c "$launcher" </dev/null 2>&1 | tr -d '\r' || true)
echo "$shown" | sed 's/^/  | /'
check "the window shows the log line" grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} listen tcp :18123: bind: ' <<<"$shown"
check "the window shows the exit code" grep -qF 'script-server has ended (exit code 1).' <<<"$shown"
check "the window waits for a key" grep -qF 'Press any key' <<<"$shown"
check "the program ran in the .cmd's folder" test -d "$work/app/scripts"
check "not in the folder it was started from" test ! -e "$work/elsewhere/scripts"
echo "  $CHECKS checks, $FAILURES failed"
[ "$FAILURES" -eq 0 ]
