# SPDX-License-Identifier: Apache-2.0
# 32-bit MIPS, big-endian. Debian has no port: JsonCpp and GoogleTest come from
# CMAKE_PREFIX_PATH (scripts/cross-test builds them), the C library from the cross
# toolchain's folder.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KOLV_TRIPLE mips-linux-gnu)
set(KOLV_DEB_ARCH mips)  # Debian's name: hardening flags, package architecture
set(KOLV_QEMU_ARCH mips)
set(KOLV_QEMU_LD_PREFIX /usr/mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
