# Fails unless the dynamic symbol table of LIB defines exactly the symbols in EXPECTED
# (a list), read with NM.
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(defined "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME"; a lower-case type is a local symbol (MIPS keeps some in the
  # dynamic symbol table), except u, v and w (unique and weak globals).
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Zuvw]) ([^ ]+)$")
    list(APPEND defined "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[0-9a-fA-F]+ [a-z] [^ ]+$")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
endforeach()
list(SORT defined)
list(SORT EXPECTED)
if(NOT defined STREQUAL EXPECTED)
  message(FATAL_ERROR "${LIB} defines [${defined}], expected exactly [${EXPECTED}]")
endif()
message(STATUS "${LIB} defines exactly: ${defined}")
