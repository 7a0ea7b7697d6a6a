# SPDX-License-Identifier: Apache-2.0
# The export test of a shared library:
#   kolv_add_export_test(NAME TEST TARGET LIB SYMBOLS NAME...)
# adds the test TEST, which fails unless the dynamic symbol table of LIB defines exactly
# SYMBOLS (check_exports.cmake, with the toolchain's nm).
function(kolv_add_export_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TARGET" "SYMBOLS")
  if(NOT arg_NAME OR NOT arg_TARGET OR NOT arg_SYMBOLS)
    message(FATAL_ERROR "kolv_add_export_test: NAME, TARGET and SYMBOLS are required")
  endif()
  list(JOIN arg_SYMBOLS "\\;" expected)
  add_test(NAME ${arg_NAME}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${arg_TARGET}>
            "-DEXPECTED=${expected}" -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_exports.cmake)
endfunction()
