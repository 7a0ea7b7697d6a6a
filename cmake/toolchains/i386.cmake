# SPDX-License-Identifier: Apache-2.0
# 32-bit x86: Debian i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KOLV_TRIPLE i686-linux-gnu)
set(KOLV_DEB_ARCH i386)  # Debian's name: hardening flags, package architecture
set(KOLV_MULTIARCH i386-linux-gnu)
set(KOLV_QEMU_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
