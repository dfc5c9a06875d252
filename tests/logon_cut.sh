#!/usr/bin/env bash
# The logon entry after a real cut: an updater killed mid-apply together with
# every process of its prefix (wineserver -k), then a plain wineboot as the
# next logon, which runs the HKCU Run values. Twice: an update, and a
# self-update that replaces the updater's own exe. Checks that the logon run
# ends with the whole new version, Orbelin started once, and neither the Run
# value nor the rollback folder left.
#   logon_cut.sh BUILD_DIR            the x86_64 updater of the build
#   logon_cut.sh BUILD_DIR SHIPPED_DIR  the shipped exe, under emulated 32-bit Wine
# A test program can't end its own wineserver, so this one is a script: the
# updater, the registry and wineboot are Wine programs, the files are laid
# out and read from here.
set -euo pipefail
trap 'echo "logon_cut: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../scripts" && pwd)"
source "$here/lib/wine.sh"
source "$here/lib/emulation.sh"
build="$(cd "$1" && pwd)"
shipped="${2:+$(cd "$2" && pwd)}"
name=logon_cut
if [ -n "$shipped" ]; then
  name=logon_cut_shipped
  if [ -z "${OBUPDATE_IN_EMULATION:-}" ]; then
    wine_shard_root "$build" >/dev/null  # mounted out here, as wine-run does
    emulation_exec "$0" "$@"
  fi
fi

boot=-i template_prefix="$build/wineprefix"
if [ -n "$shipped" ]; then boot=-u template_prefix="$build/wineprefix-i386"; fi
wine_make_prefix "$template_prefix" "$boot"
root="$(wine_shard_root "$build")"
prefix="$root/$name/prefix"
wine_shard_prefix "$(wine_shard_template "$template_prefix" "$root")" "$prefix"
wine_env "$prefix"
wine_map_drive "$prefix" x "$build"
updater='X:\obupdate.exe'
if [ -n "$shipped" ]; then
  wine_map_drive "$prefix" s "$shipped"
  updater='S:\obupdate.exe'
fi
unset DISPLAY
ensure_display
finish() {
  "$WINESERVER" -k 2>/dev/null || true
  stop_own_display
  wine_remove_shard_prefix "$prefix"
}
trap finish EXIT

c="$prefix/drive_c/cut"
files=2000
failures=0
fail() {
  echo "FAILED ($case): $*" >&2
  failures=$((failures + 1))
}
# A Wine program that a loaded machine may fail to start (an internal error of
# Wine's under load, as the tests' own process starts meet): tried again.
again() {
  for _ in 1 2 3; do "$@" >/dev/null 2>&1 && return 0; sleep 1; done
  echo "logon_cut: $* failed three times" >&2
  return 1
}
# What a file of the prefix's C: drive holds, as the Windows side writes it.
new_files() { { grep -l '^new' "$c"/Orbelin/p*.txt 2>/dev/null || true; } | wc -l; }
run_value() {
  "$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Orbelin update (finishing)' 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
cd "$prefix/drive_c"
# The logon's environment comes from the registry, as it does at a real logon.
again "$WINE" reg add 'HKCU\Environment' /v TEMP /d 'C:\cut\Temp' /f
again "$WINE" reg add 'HKCU\Environment' /v OBTEST_FAKEAPP_LOG /d 'C:\cut\fakeapp.log' /f
again "$WINE" reg add 'HKCU\Software\Brannock' /v OrbelinPath /d 'C:\cut\Orbelin' /f

for case in update self-update; do
  mid_apply=0
  for delay in 0.15 0.3 0.05 0.6; do
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$c"
    mkdir -p "$c/Orbelin" "$c/Temp/obupdate_temp"
    cp "$build/fakeapp64.exe" "$c/Orbelin/Orbelin.exe"
    for i in $(seq 1 $files); do
      echo "old $i" >"$c/Orbelin/p$i.txt"
      echo "new $i" >"$c/Temp/obupdate_temp/p$i.txt"
    done
    echo '<old/>' >"$c/Orbelin/installed_upd.xml"
    echo '<new/>' >"$c/Temp/obupdate_temp/installed_upd.xml.new"
    exe="$updater"
    if [ "$case" = self-update ]; then
      cp "${shipped:-$build}/obupdate.exe" "$c/Orbelin/obupdate.exe"
      { cat "$c/Orbelin/obupdate.exe"; echo "new updater"; } >"$c/Temp/obupdate_temp/obupdate.exe"
      exe='C:\cut\Orbelin\obupdate.exe'
    fi
    "$WINE" "$exe" 'C:\cut\Orbelin\Orbelin.exe' >/dev/null 2>&1 &
    run=$!
    for _ in $(seq 1 3000); do [ -e "$c/Orbelin/obupdate_rollback/journal" ] && break; sleep 0.01; done
    sleep "$delay"
    "$WINESERVER" -k || true  # the cut: every process of the prefix ends at once (none left: it ended itself)
    wait "$run" || true
    placed="$(new_files)"
    if [ -e "$c/Orbelin/obupdate_rollback/journal" ] && [ ! -e "$c/Orbelin/obupdate_rollback/committed" ] &&
      [ "$placed" -gt 0 ] && [ "$placed" -lt $files ] &&
      { [ "$case" = update ] || ! cmp -s "$c/Orbelin/obupdate.exe" "${shipped:-$build}/obupdate.exe"; }; then
      mid_apply=1
      break
    fi
  done
  if [ "$mid_apply" != 1 ]; then
    fail "no kill landed mid-apply"
    continue
  fi
  expected='"C:\cut\Temp\obupdate.finishing.exe" "C:\cut\Orbelin\Orbelin.exe"'
  [ "$(run_value)" = "$expected" ] || fail "the Run value after the cut: '$(run_value)'"
  "$WINESERVER" -k 2>/dev/null || true
  echo "$case: cut with $placed of $files files in place" >&2

  # The next logon.
  "$WINE" wineboot >/dev/null 2>&1
  log="$c/Temp/obupdate.log"
  for _ in $(seq 1 1800); do
    if grep -aq 'started at logon' "$log" 2>/dev/null && sed -n '/started at logon/,$p' "$log" | grep -aq '] exit code'; then
      break
    fi
    sleep 0.1
  done
  sed -n '/started at logon/,$p' "$log" | grep -aq '] exit code 0 ' || fail "the logon run did not end with exit code 0"
  sleep 1  # what the logon run started has logged its start
  [ "$(new_files)" = $files ] || fail "$(new_files) of $files files new after the logon"
  [ "$(cat "$c/Orbelin/installed_upd.xml")" = '<new/>' ] || fail "the manifest is not the new one"
  if [ "$case" = self-update ] && ! grep -aq 'new updater' "$c/Orbelin/obupdate.exe"; then fail "the updater is not the new one"; fi
  [ -z "$(ls -A "$c/Temp/obupdate_temp")" ] || fail "the staging folder is not empty"
  [ ! -e "$c/Orbelin/obupdate_rollback" ] || fail "the rollback folder is left: $(ls -R "$c/Orbelin/obupdate_rollback")"
  [ -z "$(run_value)" ] || fail "the Run value is left"
  starts="$(grep -ac . "$c/fakeapp.log" 2>/dev/null || true)"
  [ "$starts" = 1 ] || fail "Orbelin was started ${starts:-0} times"
done
[ "$failures" = 0 ] && echo "logon_cut: passed" >&2
exit $((failures > 0))
