# Installs the Debian packages the build, the tests and the demo need.
# Source this file and call install_deps [extra packages...].

OBUPDATE_PACKAGES=(
  cmake make
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  googletest
  wine64
  wine32:i386  # the 32-bit loader, run through qemu-i386 (scripts/lib/emulation.sh)
  xvfb xauth openbox
  fonts-liberation  # Wine draws "Arial" with Liberation Sans (same metrics)
  util-linux  # flock
  e2fsprogs  # mkfs.ext4, for the test volume that keeps times to the second
)

install_deps() {
  local wanted=("${OBUPDATE_PACKAGES[@]}" "$@") missing=() pkg
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Before apt reads its lists, so that they hold the i386 packages.
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ] && [ -z "${CI:-}" ]; then return 0; fi
  echo "Installing: ${missing[*]:-(CI: checking all)}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
}
