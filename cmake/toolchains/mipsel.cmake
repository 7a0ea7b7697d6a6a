# SPDX-License-Identifier: Apache-2.0
# 32-bit MIPS, little-endian: Debian mipsel.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KOLV_TRIPLE mipsel-linux-gnu)
set(KOLV_DEB_ARCH mipsel)  # Debian's name: hardening flags, package architecture
set(KOLV_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
