# SPDX-License-Identifier: Apache-2.0
# Shared part of the toolchain files: Debian's cross g++ for the GNU triple
# KOLV_TRIPLE, target libraries from the multiarch folders lib/KOLV_MULTIARCH (default:
# the triple) or, where Debian has no port, from CMAKE_PREFIX_PATH, and qemu-user as
# the emulator that runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KOLV_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KOLV_TRIPLE}-g++)
if(NOT KOLV_MULTIARCH)
  set(KOLV_MULTIARCH ${KOLV_TRIPLE})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${KOLV_MULTIARCH})

# Libraries, headers and packages of the target only; programs of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KOLV_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KOLV_MULTIARCH}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests (and gtest_discover_tests) run the target's programs through qemu-user.
# KOLV_QEMU_LD_PREFIX: the target's C library folder for targets without multiarch
# libraries (a multiarch target needs none: -L there would mix two C libraries).
find_program(KOLV_QEMU qemu-${KOLV_QEMU_ARCH} NO_CMAKE_FIND_ROOT_PATH)
if(KOLV_QEMU)
  if(KOLV_QEMU_LD_PREFIX)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KOLV_QEMU} -L ${KOLV_QEMU_LD_PREFIX})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KOLV_QEMU})
  endif()
endif()
