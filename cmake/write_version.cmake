# SPDX-License-Identifier: Apache-2.0
# cmake -DSOURCE_DIR=DIR -DOUT=FILE -DVERSION=X.Y [-DGIT=git] -P write_version.cmake
# Writes the version header OUT: KOLV_VERSION, KOLV_GIT_DESCRIBE ("" outside a git
# checkout of SOURCE_DIR) and KOLV_VERSION_TEXT ("1.0 (git 1a2b3c4-dirty)" or "1.0").
# OUT is left untouched when its text would not change.
set(describe "")
# Only a checkout of this tree itself: an unpacked source inside another repository
# would otherwise be described by that repository.
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
    OUTPUT_VARIABLE describe ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(describe "")
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "_" describe "${describe}")
endif()
set(text "${VERSION}")
if(describe)
  set(text "${VERSION} (git ${describe})")
endif()
set(header "// Generated at build time (cmake/write_version.cmake): this build's version.
#ifndef KOLV_VERSION_H_
#define KOLV_VERSION_H_
#define KOLV_VERSION \"${VERSION}\"
#define KOLV_GIT_DESCRIBE \"${describe}\"
#define KOLV_VERSION_TEXT \"${text}\"
#endif  // KOLV_VERSION_H_
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL header)
  file(WRITE ${OUT}.tmp "${header}")
  file(RENAME ${OUT}.tmp ${OUT})
endif()
