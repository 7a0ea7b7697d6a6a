# SPDX-License-Identifier: Apache-2.0
# CPack for the sysroot build: dpkg-shlibdeps reads the machine's own package database,
# which does not hold the sysroot's libraries; the VM's root lists them (vm/mkroot).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
