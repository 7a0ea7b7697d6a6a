# Cross builds for router CPUs: what each target needs from Debian, and the apt setup
# for it. Sourced by scripts/cross-test and scripts/test (after scripts/deps.sh).
# shellcheck shell=bash

# TARGET -> GNU triple. Every target but mips has Debian's multiarch libraries.
kolv_cross_triple() {
  case $1 in
    armhf) echo arm-linux-gnueabihf ;;
    arm64) echo aarch64-linux-gnu ;;
    i386) echo i686-linux-gnu ;;
    mipsel) echo mipsel-linux-gnu ;;
    mips) echo mips-linux-gnu ;;
    *) echo "unknown target: $1 (armhf, mips, i386, arm64, mipsel)" >&2; return 2 ;;
  esac
}

# The Debian packages that building and testing TARGET... need.
kolv_cross_packages() {
  local t triple
  echo qemu-user dpkg-dev lintian cmake ninja-build pkg-config file
  for t in "$@"; do
    triple=$(kolv_cross_triple "$t") || return
    echo "g++-$triple"
    if [ "$t" = mips ]; then
      echo googletest  # /usr/src/googletest; JsonCpp comes as Debian's source package
    else
      echo "libc6:$t libjsoncpp-dev:$t libgtest-dev:$t libgmock-dev:$t"
    fi
  done
}

# As root, before the one apt-get update: each multiarch TARGET's architecture, with
# its libc6 pinned to the machine's own libc6 version (the two must be equal, and apt
# would otherwise upgrade the machine's); for mips, source entries (deb-src) made from
# the machine's own entries when it has none.
kolv_cross_setup() {
  [ "$(id -u)" -eq 0 ] || return 0
  local t libc pin
  libc=$(dpkg-query -W -f='${Version}' libc6)
  for t in "$@"; do
    kolv_cross_triple "$t" >/dev/null || return
    if [ "$t" = mips ]; then
      kolv_cross_add_sources
      continue
    fi
    dpkg --print-foreign-architectures | grep -qx "$t" || dpkg --add-architecture "$t"
    pin=/etc/apt/preferences.d/kolv-libc6-$t
    printf 'Package: libc6:%s\nPin: version %s\nPin-Priority: 1001\n' "$t" "$libc" >"$pin.new"
    if cmp -s "$pin.new" "$pin"; then rm "$pin.new"; else mv "$pin.new" "$pin"; fi
  done
}

kolv_cross_add_sources() {
  local d=/etc/apt/sources.list.d
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list "$d" && return 0
  if ls "$d"/*.sources >/dev/null 2>&1; then
    # deb822 files: the same stanzas as sources
    sed -n '/^Types:.*\bdeb\b/,/^$/p' "$d"/*.sources | sed 's/^Types:.*/Types: deb-src/' >"$d/kolv-deb-src.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$d/kolv-deb-src.list"
  fi
}
