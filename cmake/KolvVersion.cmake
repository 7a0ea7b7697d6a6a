# SPDX-License-Identifier: Apache-2.0
# The version every program prints with --version: the project's, and where the source
# is a git checkout, `git describe --always --dirty`. The header is written at each build
# (only when its text changes, so nothing is rebuilt for nothing):
#   kolv_use_version(TARGET)  lets TARGET include "kolv_version.h".
find_package(Git QUIET)
set(KOLV_VERSION_DIR ${PROJECT_BINARY_DIR}/generated)
set(KOLV_VERSION_HEADER ${KOLV_VERSION_DIR}/kolv_version.h)
set(kolv_version_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${KOLV_VERSION_HEADER}
  -DVERSION=${PROJECT_VERSION} -DGIT=${GIT_EXECUTABLE})
execute_process(COMMAND ${CMAKE_COMMAND} ${kolv_version_args}
  -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake)
add_custom_target(kolv_version_header
  COMMAND ${CMAKE_COMMAND} ${kolv_version_args} -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake
  BYPRODUCTS ${KOLV_VERSION_HEADER} VERBATIM)

function(kolv_use_version target)
  target_include_directories(${target} PRIVATE ${KOLV_VERSION_DIR})
  add_dependencies(${target} kolv_version_header)
endfunction()
