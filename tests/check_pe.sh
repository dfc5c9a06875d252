#!/usr/bin/env bash
# Checks the shipped exe: PE32 (i386), GUI subsystem, only system DLLs
# imported, and the manifest with asInvoker and the UTF-8 code page.
set -uo pipefail
exe="$1"
failures=0
check() { # description, command...
  local what="$1"; shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
if [ ! -f "$exe" ]; then echo "FAIL  $exe does not exist (build the win32 preset first)"; exit 1; fi
dump="$(i686-w64-mingw32-objdump -p "$exe")"
check "PE32 for i386" grep -q "file format pei-i386" <<<"$dump"
check "GUI subsystem" grep -Eq "^Subsystem[[:space:]]+0*2[[:space:]]" <<<"$dump"
dlls="$(grep -E "DLL Name:" <<<"$dump" | awk '{print tolower($3)}' | sort -u)"
echo "      imports: $(echo $dlls)"
# Only Known DLLs: the loader takes those from System32, whatever lies next to
# the exe, which runs from a user-writable folder.
system_dlls=" kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll msvcrt.dll shlwapi.dll comdlg32.dll "
only_system() {
  local dll
  for dll in $dlls; do
    case "$system_dlls" in *" $dll "*) ;; *) echo "      not a Known DLL: $dll"; return 1 ;; esac
  done
}
check "imports only Known DLLs (never searched for next to the exe)" only_system
check "no libstdc++/libgcc/winpthread" bash -c "! grep -Eiq 'libstdc|libgcc|winpthread' <<<\"$dlls\""
manifest="$(strings -n 8 "$exe" | tr -d '\r' | sed -n '/<assembly/,/<\/assembly>/p')"
check "manifest embedded" grep -q "<assembly" <<<"$manifest"
check "manifest asks asInvoker" grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest"
check "manifest sets the UTF-8 code page" grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' <<<"$manifest"
check "manifest declares DPI awareness" grep -q '<dpiAware[^>]*>true</dpiAware>' <<<"$manifest"
check "manifest lists Windows 10/11" grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' <<<"$manifest"
if [ "$failures" -eq 0 ]; then echo "shipped exe: all checks passed"; exit 0; fi
echo "shipped exe: $failures check(s) failed"
exit 1
