# SPDX-License-Identifier: Apache-2.0
# cmake -DCLANG_FORMAT=clang-format -DSOURCE_DIR=DIR -P clang_format.cmake
# Fails unless every C and C++ file of the tree, found when the test runs, is formatted
# as .clang-format says (clang-format --dry-run -Werror); names the files that are not.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(FILTER files EXCLUDE REGEX "^(build|\\.git)/|(^|/)node_modules/")
if(NOT files)
  message(FATAL_ERROR "no C or C++ files found under ${SOURCE_DIR}")
endif()
list(SORT files)
execute_process(COMMAND ${CLANG_FORMAT} --version OUTPUT_VARIABLE version)
message(STATUS "${version}")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror --style=file ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  string(REGEX MATCHALL "[^\n:]+:[0-9]+:[0-9]+: error" hits "${out}")
  set(bad "")
  foreach(h IN LISTS hits)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error$" "" f "${h}")
    list(APPEND bad ${f})
  endforeach()
  list(REMOVE_DUPLICATES bad)
  list(JOIN bad "\n  " shown)
  string(SUBSTRING "${out}" 0 2000 first)
  message(FATAL_ERROR "not formatted (run clang-format -i on them):\n  ${shown}\n${first}")
endif()
list(LENGTH files n)
message(STATUS "clang-format: ${n} files formatted")
