# SPDX-License-Identifier: Apache-2.0
# 64-bit ARM: Debian arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KOLV_TRIPLE aarch64-linux-gnu)
set(KOLV_DEB_ARCH arm64)  # Debian's name: hardening flags, package architecture
set(KOLV_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
