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
  # "ADDRESS TYPE NAME". Exported: an upper-case type, or u (unique global); other
  # lower-case types are local symbols, which the MIPS ABI keeps in the dynamic symbol
  # table too.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Zu]) ([^ ]+)$")
    list(APPEND defined "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[0-9a-fA-F]+ [a-z] [^ ]+$")
    # local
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
