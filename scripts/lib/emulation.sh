# 32-bit Windows programs under emulation: this machine's kernel can't run
# i386 code, so the 32-bit Wine loader (wine32:i386) runs through qemu-i386,
# registered for i386 ELF files only inside a private user and mount
# namespace: every other Wine use on the machine stays as it is.
# Source this file; it defines functions and OBUPDATE_QEMU_DIR only.

OBUPDATE_QEMU_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/qemu"

# qemu-user 8.1 or later: Debian 12's own 7.2 needs over a minute of CPU to
# start each 32-bit Wine process. Taken from the backports suite of the
# system's own Debian mirror through a private apt configuration under the
# build folder; the machine's apt sources, lists and cache stay untouched.
emulation_install_qemu() {
  local dir="$OBUPDATE_QEMU_DIR"
  [ -x "$dir/usr/bin/qemu-i386" ] && return 0
  local codename mirror
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  mirror="$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' |
    awk -v suite="$codename" '$1 == suite { print $2; exit }')"
  if [ -z "$mirror" ]; then
    echo "no Debian $codename source in the apt configuration" >&2
    return 1
  fi
  local apt="$dir.apt"
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename-backports main" \
    >"$apt/sources.list"
  local options=(
    -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root
  )
  echo "Downloading qemu-user from $codename-backports..." >&2
  apt-get "${options[@]}" update -qq
  (cd "$apt" && apt-get "${options[@]}" download -qq "qemu-user/$codename-backports")
  rm -rf "$dir.partial"
  dpkg-deb -x "$apt"/qemu-user_*.deb "$dir.partial"
  mv "$dir.partial" "$dir"
  rm -rf "$apt"
}

# The usual binfmt_misc rule for i386 ELF executables (magic and mask as in
# qemu's qemu-binfmt-conf.sh): F opens the interpreter once, when the rule is
# written; P keeps the program's own argv[0].
emulation_binfmt_rule() {
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":qemu-i386:M::$magic:$mask:$OBUPDATE_QEMU_DIR/usr/bin/qemu-i386:FP"
}

# Replaces this shell by "$@" run in a private user and mount namespace with
# its own binfmt_misc, where i386 ELF files run through qemu-i386. Every Wine
# process that may start a 32-bit program must run inside.
emulation_exec() {
  if [ ! -x "$OBUPDATE_QEMU_DIR/usr/bin/qemu-i386" ]; then
    echo "qemu-i386 not found in $OBUPDATE_QEMU_DIR (scripts/test installs it)" >&2
    return 1
  fi
  OBUPDATE_BINFMT_RULE="$(emulation_binfmt_rule)" OBUPDATE_IN_EMULATION=1 \
    exec unshare --user --map-root-user --mount sh -c '
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
        printf "%s\n" "$OBUPDATE_BINFMT_RULE" >/proc/sys/fs/binfmt_misc/register &&
        exec "$@"' sh "$@"
}
