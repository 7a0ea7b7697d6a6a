# SPDX-License-Identifier: Apache-2.0
# Debian packages the project needs, by purpose. Sourced by scripts/test and scripts/run.
# shellcheck shell=bash
# shellcheck disable=SC2034 # the lists are read by the scripts that source this file
KOLV_DEPS_BUILD=(cmake ninja-build g++ pkg-config libjsoncpp-dev libgtest-dev libgmock-dev
  libbenchmark-dev libmicrohttpd-dev)
KOLV_DEPS_SYSTEM=(iproute2 net-tools busybox dnsmasq-base)
KOLV_DEPS_BROWSER=(nodejs chromium fonts-dejavu-core)  # nodejs brings npm; the font: readable screenshots
KOLV_DEPS_BUILD+=(binutils)  # nm, for the export test of libkolvsys
KOLV_DEPS_BUILD+=(libcurl4-openssl-dev)  # host: the kolv-webapi client
KOLV_DEPS_SYSTEM+=(util-linux)  # sim: unshare, nsenter, setpriv, flock
KOLV_DEPS_SYSTEM+=(nftables)  # sim: the ISP's MAC limit (nft)
KOLV_DEPS_BUILD+=(libcrypt-dev)  # host: password hashes (libxcrypt, yescrypt); Debian's libmicrohttpd brings GnuTLS for HTTPS
KOLV_DEPS_SYSTEM+=(openssl)  # host tests: test certificates and TLS probes
KOLV_DEPS_BENCH=(wrk)  # scripts/bench: the HTTP rows
KOLV_DEPS_FUZZ=(clang libclang-rt-dev)  # scripts/fuzz: clang with libFuzzer
KOLV_DEPS_BUILD+=(shellcheck)  # scripts are checked
KOLV_DEPS_BUILD+=(clang-format)  # C and C++ files are checked
KOLV_DEPS_BUILD+=(libmnl-dev)  # libkolvsys: rtnetlink
KOLV_DEPS_BUILD+=(libgnutls28-dev)  # host: the TLS priority check, SHA-256 and HMAC
KOLV_DEPS_SYSTEM+=(isc-dhcp-client)  # libkolvsys: the WAN's DHCPv6 client (dhclient -6)
KOLV_DEPS_SYSTEM+=(john-data)  # host: its password.lst, the common passwords a new one must not be

# Installs the packages of the given lists that are missing: itself when root, else it
# prints the one apt-get line to run and fails.
kolv_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    # One update serves a run (KOLV_APT_UPDATED: done, and no source or architecture added since).
    if [ -z "${KOLV_APT_UPDATED:-}" ]; then apt-get update -qq && export KOLV_APT_UPDATED=1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}
# Packages and their checks (cpack, dpkg-shlibdeps, lintian); the cross targets' packages
# are in scripts/cross.sh.
KOLV_DEPS_BUILD+=(dpkg-dev file lintian)
KOLV_DEPS_BUILD+=(scdoc)  # the manual pages (docs/man/*.scd)
KOLV_DEPS_BUILD+=(devscripts)  # hardening-check over the packages' ELF files
# scripts/vm-test: the armhf root (mmdebstrap), its disk (mke2fs), the VM (qemu-system-arm)
KOLV_DEPS_VM=(mmdebstrap arch-test e2fsprogs qemu-system-arm)
