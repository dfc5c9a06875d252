#!/usr/bin/env bash
# Checks the shipped exe: PE32 (i386), GUI subsystem, only system DLLs
# imported, no 8-bit call that has a wide form, and the manifest with
# asInvoker, long paths and the UTF-8 code page.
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

# 8-bit calls: an imported name ending in A whose W twin the same DLL exports,
# per the toolchain's import libraries (names undecorated: __imp__Name@N).
exports_of() { # dll name, lower case
  local lib
  lib="$(i686-w64-mingw32-gcc -print-file-name="lib${1%.dll}.a")"
  [ -f "$lib" ] || return 0
  i686-w64-mingw32-nm "$lib" 2>/dev/null | sed -nE 's/^[0-9a-f]* I __imp__([A-Za-z0-9_]+)(@[0-9]+)?$/\1/p'
}
imports="$(awk '/The Import Tables/ { on = 1 } /^The (Export|Function)|^PE File Base/ { on = 0 }
  on && /DLL Name:/ { dll = tolower($3) }
  on && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll, $3 }' <<<"$dump")"
known_exports="$(for dll in $dlls; do exports_of "$dll"; done | sort -u)"
with_wide_form() { # "where name" lines on stdin -> those whose name is an 8-bit call with a W twin
  local where name
  while read -r where name; do
    case "$name" in *A) grep -qx "${name%A}W" <<<"$known_exports" && echo "$where $name" ;; esac
  done
}
# The static C and C++ runtime's own calls (start-up, threads, std::system_error),
# which pass no text of ours: our own objects are checked without exceptions below.
runtime_calls=" GetStartupInfoA CreateEventA CreateSemaphoreA OutputDebugStringA GetModuleHandleA LoadLibraryA FormatMessageA "
no_8bit_imports() {
  local found=0 dll name
  while read -r dll name; do
    case "$runtime_calls" in *" $name "*) continue ;; esac
    echo "      8-bit call: $name ($dll)"
    found=1
  done < <(with_wide_form <<<"$imports")
  return $found
}
check "imports no 8-bit call that has a wide form" no_8bit_imports
# The program's own objects, beside the exe in its build folder.
build_dir="$(dirname "$exe")"
objects=("$build_dir/libobupdate_core.a" "$build_dir/CMakeFiles/obupdate.dir/src/program/main.cpp.obj")
no_8bit_calls_in_our_code() {
  local object found=0
  for object in "${objects[@]}"; do
    if [ ! -f "$object" ]; then echo "      missing: $object"; return 1; fi
  done
  local object_name name
  while read -r object_name name; do
    echo "      8-bit call in our code: $name ($object_name)"
    found=1
  done < <(i686-w64-mingw32-nm -A "${objects[@]}" 2>/dev/null |
    sed -nE 's/^(.*[/])?([^/]+): +U __imp__([A-Za-z0-9_]+)(@[0-9]+)?$/\2 \3/p' | with_wide_form | sort -u)
  return $found
}
check "the program's own code calls no 8-bit function that has a wide form" no_8bit_calls_in_our_code
manifest="$(strings -n 8 "$exe" | tr -d '\r' | sed -n '/<assembly/,/<\/assembly>/p')"
check "manifest embedded" grep -q "<assembly" <<<"$manifest"
check "manifest asks asInvoker" grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest"
check "manifest sets the UTF-8 code page" grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' <<<"$manifest"
check "manifest declares long paths" grep -q '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' <<<"$manifest"
check "manifest declares DPI awareness" grep -q '<dpiAware[^>]*>true</dpiAware>' <<<"$manifest"
check "manifest lists Windows 10/11" grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' <<<"$manifest"
if [ "$failures" -eq 0 ]; then echo "shipped exe: all checks passed"; exit 0; fi
echo "shipped exe: $failures check(s) failed"
exit 1
