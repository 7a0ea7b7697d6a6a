# SPDX-License-Identifier: Apache-2.0
# Debian's hardening flags for the target's Debian architecture: what dpkg-buildflags
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all (_FORTIFY_SOURCE, the stack
# protector, -Wformat -Werror=format-security, full RELRO with -z now), and the stack
# clash and control-flow protection that newer dpkg adds where the architecture has them
# (-fstack-clash-protection; -fcf-protection on x86, -mbranch-protection=standard on
# arm64). PIE comes from CMAKE_POSITION_INDEPENDENT_CODE. Not with the sanitizers or
# the fuzzer (ASan replaces the fortified functions), nor fortify without optimization.
#   KOLV_DEB_ARCH: the target's Debian architecture (a toolchain file sets it).
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
option(KOLV_HARDENING "Build with Debian's hardening flags (off with KOLV_SANITIZE or KOLV_FUZZ)" ON)

if(NOT KOLV_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KOLV_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

if(KOLV_HARDENING AND NOT KOLV_SANITIZE AND NOT KOLV_FUZZ)
  check_pie_supported(LANGUAGES C CXX)
  # dpkg-buildflags FLAG for the target: its hardening words only (the optimization and
  # debug levels stay the build type's).
  function(kolv_deb_flags var flag fallback)
    set(out ${fallback})
    find_program(KOLV_DPKG_BUILDFLAGS dpkg-buildflags)
    if(KOLV_DPKG_BUILDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${KOLV_DEB_ARCH}
                DEB_BUILD_MAINT_OPTIONS=hardening=+all ${KOLV_DPKG_BUILDFLAGS} --get ${flag}
        OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0)
        separate_arguments(got UNIX_COMMAND "${got}")
        list(FILTER got INCLUDE REGEX
             "^(-D_FORTIFY_SOURCE=.*|-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-mbranch-protection=.*|-Wformat.*|-Werror=format-security|-Wl,-z,.*)$")
        set(out ${got})
      endif()
    endif()
    set(${var} ${out} PARENT_SCOPE)
  endfunction()
  kolv_deb_flags(kolv_cppflags CPPFLAGS "-D_FORTIFY_SOURCE=2")
  kolv_deb_flags(kolv_cxxflags CXXFLAGS "-fstack-protector-strong;-Wformat;-Werror=format-security")
  kolv_deb_flags(kolv_ldflags LDFLAGS "-Wl,-z,relro;-Wl,-z,now")
  if(KOLV_DEB_ARCH MATCHES "^(amd64|arm64|armhf|armel|i386|ppc64el|riscv64|s390x)$")
    list(APPEND kolv_cxxflags -fstack-clash-protection)
  endif()
  if(KOLV_DEB_ARCH MATCHES "^(amd64|i386)$")
    list(APPEND kolv_cxxflags -fcf-protection)
  elseif(KOLV_DEB_ARCH STREQUAL arm64)
    list(APPEND kolv_cxxflags -mbranch-protection=standard)
  endif()
  list(REMOVE_DUPLICATES kolv_cxxflags)
  set(KOLV_HARDENING_FLAGS)
  foreach(f IN LISTS kolv_cxxflags)
    # Code generation options as the compiler takes them for this target (a cross
    # compiler may lack one); the warning options are GCC's and clang's.
    string(MAKE_C_IDENTIFIER "KOLV_HAS${f}" has)
    if(f MATCHES "^-[fm]")
      check_cxx_compiler_flag(${f} ${has})
    else()
      set(${has} ON)
    endif()
    if(${has})
      list(APPEND KOLV_HARDENING_FLAGS ${f})
    endif()
  endforeach()
  add_compile_options(${KOLV_HARDENING_FLAGS})
  foreach(f IN LISTS kolv_cppflags)
    # glibc warns about fortify without optimization: the optimized build types only.
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${f}>)
  endforeach()
  add_link_options(${kolv_ldflags})
  list(APPEND KOLV_HARDENING_FLAGS ${kolv_cppflags} ${kolv_ldflags})
  message(STATUS "Hardening for ${KOLV_DEB_ARCH}: ${KOLV_HARDENING_FLAGS}")
endif()
