# 32-bit ARM, hard float (ARMv7): Debian armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KOLV_TRIPLE arm-linux-gnueabihf)
set(KOLV_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
