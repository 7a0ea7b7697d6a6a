# SPDX-License-Identifier: Apache-2.0
# 32-bit ARM, hard float (ARMv7): Debian armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KOLV_TRIPLE arm-linux-gnueabihf)
set(KOLV_DEB_ARCH armhf)  # Debian's name: hardening flags, package architecture
set(KOLV_QEMU_ARCH arm)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)  # GCC notes the ABI change of GCC 7.1, not a fault
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
