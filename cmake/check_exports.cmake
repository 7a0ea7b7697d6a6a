# SPDX-License-Identifier: Apache-2.0
# cmake -DNM=nm -DLIB=libfoo.so -DEXPECTED="a;b" -P check_exports.cmake
# Fails unless the dynamic symbol table of LIB defines exactly the symbols in EXPECTED
# (a list), read with NM. Used through kolv_add_export_test (KolvExports.cmake).
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(defined "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME"; a lower-case TYPE is a local symbol (MIPS keeps some in the
  # dynamic table for its GOT), except u, v and w (unique and weak ones).
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    set(name "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 MATCHES "^[A-Zuvw]$")
      list(APPEND defined "${name}")
    endif()
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
endforeach()
list(SORT defined)
list(SORT EXPECTED)
if(NOT defined STREQUAL EXPECTED)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${EXPECTED})
  set(missing ${EXPECTED})
  list(REMOVE_ITEM missing ${defined})
  message(FATAL_ERROR "${LIB} defines [${defined}], expected exactly [${EXPECTED}]\n"
          "  not expected: [${extra}]\n  missing: [${missing}]")
endif()
message(STATUS "${LIB} defines exactly: ${defined}")
