# Shared shell helpers: an isolated Wine prefix per build folder and an X display.
# Source this file; it defines functions only.

wine_binary() {
  local candidate
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
  done
  echo "wine64 not found (apt-get install wine64)" >&2
  return 1
}

wineserver_binary() {
  local candidate
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
  done
  echo "wineserver not found" >&2
  return 1
}

# Exports the environment every Wine call of ours runs with.
wine_env() {
  # CI may run without a home folder; Wine wants one.
  if [ -z "${HOME:-}" ]; then export HOME="$(dirname "$1")"; fi
  export WINEPREFIX="$1"
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  WINE="$(wine_binary)" || return 1
  WINESERVER="$(wineserver_binary)" || return 1
  export WINE WINESERVER
}

# Creates the prefix once (guarded by a lock, several callers may race) and
# makes it safe for tests: no Z: drive onto the Linux root, profile folders
# that are plain folders instead of links into $HOME, no crash dialog.
# $2 is the wineboot option that makes it (default -i).
wine_ensure_prefix() {
  wine_make_prefix "$@" || return 1
  wine_test_drives "$1"
}

# wine_ensure_prefix without the test drives: the template shards copy.
wine_make_prefix() {
  local prefix="$1" boot="${2:--i}"
  wine_env "$prefix" || return 1
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    [ -f "$prefix/.obupdate-ready" ] && exit 0
    rm -rf "$prefix"
    echo "Creating Wine prefix $prefix (once per build folder)..." >&2
    "$WINE" wineboot "$boot" >/dev/null 2>&1
    "$WINESERVER" -w
    rm -f "$prefix/dosdevices/z:"
    local profile link
    for profile in "$prefix"/drive_c/users/*/; do
      for link in "$profile"*; do
        if [ -L "$link" ]; then rm -f "$link"; mkdir -p "$link"; fi
      done
    done
    "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    "$WINESERVER" -w
    touch "$prefix/.obupdate-ready"
  ) 9>"$prefix.lock"
}

# Test-only locations: \\obtestserver\share is C:\obunc (a network path for
# the install folder), and T: is a folder on another file system when /dev/shm
# exists (moves across volumes).
wine_test_drives() {
  local prefix="$1"
  mkdir -p "$prefix/drive_c/obunc" "$prefix/dosdevices/unc/obtestserver"
  ln -sfn ../../../drive_c/obunc "$prefix/dosdevices/unc/obtestserver/share"
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    local shm
    shm="$(wine_other_volume "$prefix")"
    mkdir -p "$shm"
    wine_map_drive "$prefix" t "$shm"
  fi
  wine_small_volume "$prefix"
  wine_coarse_volume "$prefix"
}

# The Linux folder of the prefix's T: drive.
wine_other_volume() {
  echo "/dev/shm/obupdate-tests-$(echo "$1" | md5sum | cut -c1-12)"
}

# F: is a 2 MiB volume of its own that an update can fill (a tmpfs; mounting
# needs root, so without it there is no F: and its test is skipped).
wine_small_volume() {
  local prefix="$1" small
  small="$(dirname "$prefix")/smallvol"
  mkdir -p "$small"
  if mountpoint -q "$small" || mount -t tmpfs -o size=2m obupdate-smallvol "$small" 2>/dev/null; then
    wine_map_drive "$prefix" f "$small"
  fi
}

# K: is a volume that keeps file times to the second only, as FAT (2 s),
# exFAT (10 ms) and many network shares (1 s) keep them coarser than NTFS: an
# ext4 image made with 128-byte inodes, loop-mounted (root only; without it
# there is no K: and its tests are skipped).
wine_coarse_volume() {
  local prefix="$1" coarse image
  coarse="$(dirname "$prefix")/coarsevol"
  image="$coarse.img"
  mkdir -p "$coarse"
  if ! mountpoint -q "$coarse"; then
    [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null || return 0
    if [ ! -f "$image" ]; then
      truncate -s 64M "$image.partial" && mkfs.ext4 -q -F -I 128 "$image.partial" >/dev/null 2>&1 &&
        mv "$image.partial" "$image" || { rm -f "$image.partial"; return 0; }
    fi
    mount -o loop "$image" "$coarse" 2>/dev/null || return 0
  fi
  wine_map_drive "$prefix" k "$coarse"
}

# Unmounts what wine_small_volume and wine_coarse_volume mounted.
wine_release_volumes() {
  local build volume
  build="$(dirname "$1")"
  for volume in "$build/smallvol" "$build/coarsevol"; do
    if mountpoint -q "$volume"; then umount "$volume" 2>/dev/null || true; fi
  done
}

# A shard's own prefix: a fresh copy of the template prefix $1 at $2, with
# the template's own drive mappings dropped (wine_test_drives maps the
# shard's own volumes). Shards never share a prefix, a wineserver, a drive
# or a test folder, so they can run side by side. The system folders (nine
# tenths of a prefix, only ever read outside wineboot) are hard links to the
# template's files; everything else is copied.
wine_shard_prefix() {
  local template="$1" prefix="$2" shared=(system32 syswow64 winsxs) folder
  wine_remove_shard_prefix "$prefix"
  mkdir -p "$prefix"
  tar -C "$template" "${shared[@]/#/--exclude=./drive_c/windows/}" --exclude=./.obupdate-ready -cf - . |
    tar -C "$prefix" -xf -
  for folder in "${shared[@]}"; do
    if [ -d "$template/drive_c/windows/$folder" ]; then
      cp -al "$template/drive_c/windows/$folder" "$prefix/drive_c/windows/"
    fi
  done
  rm -f "$prefix"/dosdevices/[a-bd-z]:
  wine_test_drives "$prefix"
}

# Where shards live: a RAM file system of their own (tmpfs), mounted once by
# root on a short path under /tmp, else $1/shards on the build's disk, where
# they work the same. A test run makes and reads back hundreds of thousands
# of files: on tmpfs no write waits for a disk journal, and the short path is
# fewer folders for Wine to resolve at each open. T: (/dev/shm) stays another
# file system than C:.
wine_shard_root() {
  local build="$1" ram
  ram="$(wine_shard_ram "$build")"
  # Inside the emulation's namespace everyone is root, and a mount is its
  # own: only the mount made outside (see wine-run) counts.
  if [ "$(id -u)" -eq 0 ] && [ -z "${OBUPDATE_IN_EMULATION:-}" ]; then
    mkdir -p "$ram"
    (
      flock 9
      mountpoint -q "$ram" || mount -t tmpfs -o mode=0755 obupdate-shards "$ram" 2>/dev/null || true
    ) 9>"$ram.lock"
  fi
  if mountpoint -q "$ram" 2>/dev/null; then echo "$ram"; else echo "$build/shards"; fi
}

# The mount point of build $1's RAM file system.
wine_shard_ram() {
  echo "/tmp/obupdate-shards-$(echo "$1" | md5sum | cut -c1-12)"
}

# Unmounts the RAM file system wine_shard_root mounted for build $1.
wine_release_shard_root() {
  local ram
  ram="$(wine_shard_ram "$1")"
  if mountpoint -q "$ram" 2>/dev/null; then umount "$ram" 2>/dev/null && rmdir "$ram" && rm -f "$ram.lock"; fi
  return 0
}

# The prefix shards copy: the prefix $1 itself, or, where the shards live on
# another file system ($2, see wine_shard_root), a copy of it made there
# once (hard links don't cross file systems), and again when $1 is made anew.
wine_shard_template() {
  local prefix="$1" root="$2"
  if [ "$(stat -c %d "$prefix")" = "$(stat -c %d "$root")" ]; then
    echo "$prefix"
    return 0
  fi
  local template="$root/.template-$(basename "$prefix")"
  (
    flock 9
    if [ ! -f "$template/.obupdate-ready" ] || [ "$prefix/.obupdate-ready" -nt "$template/.obupdate-ready" ]; then
      rm -rf "$template"
      cp -a "$prefix" "$template.partial"
      mv "$template.partial" "$template"
    fi
  ) 9>"$template.lock"
  echo "$template"
}

# Ends the shard prefix's wineserver and removes the prefix with its volumes.
wine_remove_shard_prefix() {
  local prefix="$1"
  [ -d "$prefix" ] || return 0
  WINEPREFIX="$prefix" "$WINESERVER" -k 2>/dev/null || true
  wine_release_volumes "$prefix"
  rm -rf "$(wine_other_volume "$prefix")" "$(dirname "$prefix")"
}

# Maps drive letter $2 of the prefix onto the Linux folder $3.
wine_map_drive() {
  local prefix="$1" letter="$2" target="$3"
  local link="$prefix/dosdevices/${letter}:"
  if [ "$(readlink "$link" 2>/dev/null)" != "$target" ]; then
    ln -sfn "$target" "$link"
  fi
}

# Starts Xvfb with openbox on a display of its own when none is set. Exports
# DISPLAY and OBUPDATE_XVFB_PIDS; call stop_own_display when done. Xvfb picks
# the free display number itself (-displayfd), so runs side by side never
# share one.
ensure_display() {
  OBUPDATE_XVFB_PIDS=""
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local number_file
  number_file="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 3>"$number_file" &
  local xvfb=$!
  local i n=""
  for i in $(seq 1 200); do
    n="$(tr -dc 0-9 <"$number_file")"
    [ -n "$n" ] && break
    sleep 0.05
  done
  rm -f "$number_file"
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null || true
    return 1
  fi
  export DISPLAY=":$n"
  # The first window must find the window manager at work (it centres and
  # shows windows; on a busy machine it can take seconds to start).
  local ready
  ready="$(mktemp -u)"
  openbox --startup "touch $ready" </dev/null >/dev/null 2>&1 &
  local wm=$!
  for i in $(seq 1 400); do
    [ -e "$ready" ] && break
    sleep 0.05
  done
  rm -f "$ready"
  OBUPDATE_XVFB_PIDS="$xvfb $wm"
  export OBUPDATE_XVFB_PIDS
}

stop_own_display() {
  if [ -n "${OBUPDATE_XVFB_PIDS:-}" ]; then
    # shellcheck disable=SC2086
    kill $OBUPDATE_XVFB_PIDS 2>/dev/null || true
    OBUPDATE_XVFB_PIDS=""
  fi
}
