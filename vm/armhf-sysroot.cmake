# SPDX-License-Identifier: Apache-2.0
# The armhf cross build of the VM: Debian's cross g++ (cmake/toolchains/armhf.cmake)
# against the libraries of an armhf sysroot made by vm/mkroot (KOLV_SYSROOT, from the
# environment or the cache), and no emulator: its tests run on the VM's kernel, where
# gtest_discover_tests lists them when ctest starts (PRE_TEST).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/toolchains/armhf.cmake)
if(NOT KOLV_SYSROOT)
  set(KOLV_SYSROOT $ENV{KOLV_SYSROOT})
endif()
if(NOT IS_DIRECTORY "${KOLV_SYSROOT}/usr/lib/${KOLV_MULTIARCH}")
  message(FATAL_ERROR "KOLV_SYSROOT (${KOLV_SYSROOT}) is not an armhf sysroot (vm/mkroot sysroot)")
endif()
set(ENV{KOLV_SYSROOT} ${KOLV_SYSROOT})  # for try_compile
set(CMAKE_SYSROOT ${KOLV_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${KOLV_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${KOLV_SYSROOT}/usr/lib/${KOLV_MULTIARCH}/pkgconfig:${KOLV_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KOLV_SYSROOT})
unset(CMAKE_CROSSCOMPILING_EMULATOR)
# Build tools (the man page's option list) run under qemu-user against the sysroot.
find_program(KOLV_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(KOLV_QEMU_ARM)
  set(KOLV_BUILD_TOOL_EMULATOR ${KOLV_QEMU_ARM} -L ${KOLV_SYSROOT})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
