# SPDX-License-Identifier: Apache-2.0
# cmake -DSHELLCHECK=shellcheck -DSOURCE_DIR=DIR -P shellcheck.cmake
# Runs SHELLCHECK from SOURCE_DIR over every shell script of the tree, found when the
# test runs: files whose first line is a sh or bash shebang, *.sh files, and files
# sourced by others that name their shell ("# shellcheck shell=bash").
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(FILTER files EXCLUDE REGEX "^(build|\\.git)/|(^|/)node_modules/")
set(scripts "")
foreach(f IN LISTS files)
  if(f MATCHES "\\.sh$")
    list(APPEND scripts ${f})
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${f} head LIMIT_INPUT 1024 LIMIT_COUNT 5)
  list(POP_FRONT head first)
  if(first MATCHES "^#![ ]*/(usr/)?bin/(env[ ]+)?(ba|da)?sh([ ]|$)"
     OR head MATCHES "(^|;)# shellcheck shell=")
    list(APPEND scripts ${f})
  endif()
endforeach()
if(NOT scripts)
  message(FATAL_ERROR "no shell scripts found under ${SOURCE_DIR}")
endif()
list(JOIN scripts " " shown)
message(STATUS "shellcheck: ${shown}")
execute_process(COMMAND ${SHELLCHECK} -x ${scripts} WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "shellcheck found problems (exit ${rc})")
endif()
