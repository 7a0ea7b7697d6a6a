# SPDX-License-Identifier: Apache-2.0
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

# TARGET -> Debian's multiarch folder name (lib/NAME).
kolv_cross_multiarch() {
  if [ "$1" = i386 ]; then echo i386-linux-gnu; else kolv_cross_triple "$1"; fi
}

# The Debian packages that building and testing TARGET... need: the tools, then the
# target's libraries.
kolv_cross_packages() {
  kolv_cross_tools "$@" && kolv_cross_libs "$@"
}

kolv_cross_tools() {
  local t triple
  echo qemu-user dpkg-dev lintian devscripts cmake ninja-build pkg-config file make
  for t in "$@"; do
    triple=$(kolv_cross_triple "$t") || return
    echo "g++-$triple"
  done
}

# Decided on the package lists of the last update (kolv_cross_from_source).
kolv_cross_libs() {
  local t
  for t in "$@"; do
    if kolv_cross_from_source "$t"; then
      echo googletest  # /usr/src/googletest; JsonCpp and libmnl come as Debian's source packages
    else
      echo "libc6:$t libjsoncpp-dev:$t libgtest-dev:$t libgmock-dev:$t libmnl-dev:$t"
    fi
  done
}

# True when TARGET's JsonCpp, libmnl and GoogleTest are built from source: mips (no Debian
# port), or a multiarch target whose libc6 is not to be had at the machine's version
# (its archive lags behind the machine's updates).
kolv_cross_from_source() {
  [ "$1" = mips ] && return 0
  local libc
  libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
  apt-cache policy "libc6:$1" 2>/dev/null | awk -v v="$libc" '
    /Version table/ { known = 1 }
    $1 == v || ($1 == "***" && $2 == v) { found = 1 }
    END { exit !(known && !found) }'  # no lists yet: multiarch
}

# As root, before the one apt-get update: each multiarch TARGET's architecture, with
# its libc6 pinned to the machine's own libc6 version (the two must be equal, and apt
# would otherwise upgrade the machine's); source entries (deb-src) made from the
# machine's own Debian entries when it has none, for the targets built from source.
kolv_cross_setup() {
  local t libc pin want tmp
  if [ "$(id -u)" -ne 0 ]; then
    for t in "$@"; do
      [ "$t" = mips ] || dpkg --print-foreign-architectures | grep -qx "$t" && continue
      echo "Architecture $t is not set up. As root run: scripts/cross-test $t" >&2
      return 1
    done
    return 0
  fi
  libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
  kolv_cross_add_sources
  for t in "$@"; do
    kolv_cross_triple "$t" >/dev/null || return
    [ "$t" = mips ] && continue
    dpkg --print-foreign-architectures | grep -qx "$t" ||
      { dpkg --add-architecture "$t" && unset KOLV_APT_UPDATED; }
    pin=/etc/apt/preferences.d/kolv-libc6-$t
    want=$(printf 'Package: libc6:%s\nPin: version %s\nPin-Priority: 1001' "$t" "$libc")
    if [ "$(cat "$pin" 2>/dev/null)" != "$want" ]; then
      # A name of its own outside preferences.d, then one rename: runs side by side
      # never see a half-written pin, nor remove each other's.
      tmp=$(mktemp /etc/apt/.kolv-pin.XXXXXX)
      if ! { printf '%s\n' "$want" >"$tmp" && chmod 644 "$tmp" && mv -f "$tmp" "$pin"; }; then
        rm -f "$tmp"
        return 1
      fi
    fi
  done
}

kolv_cross_add_sources() {
  local d=/etc/apt/sources.list.d
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list "$d" && return 0
  unset KOLV_APT_UPDATED
  if ls "$d"/*.sources >/dev/null 2>&1; then
    # deb822 files: Debian's own stanzas (signed by its archive key) once more as sources
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /debian-archive-keyring/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      "$d"/*.sources >"$d/kolv-deb-src.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$d/kolv-deb-src.list"
  fi
}
