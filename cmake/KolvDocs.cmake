# SPDX-License-Identifier: Apache-2.0
# The manual pages, written in scdoc (docs/man/NAME.N.scd) and converted at build time
# into BUILD/man/NAME.N.gz, and the bash completion of completion/; installed where man
# and bash-completion look for them: ${mandir}/manN/NAME.N.gz and
# ${datadir}/bash-completion/completions/NAME. kolv-sim runs from the source tree, so
# its page installs only with `cmake --install BUILD --component sim`.
#
# A page may have a section made by a program of the build: kolv-webapid's options come
# from the table of host/options.cc (kolv-webapid-man-options), in place of the line
# "; @OPTIONS@" of its page, so that page and program name the same options. The page
# so made is BUILD/man/NAME.N.scd; a cross build without an emulator goes without it.
#
# Run as a script, it converts one page (INSERT: the program, its words apart by "|"):
#   cmake -DSCDOC=scdoc -DGZIP=gzip -DIN=PAGE.scd -DOUT=PAGE.N [-DINSERT=PROGRAM] -P KolvDocs.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  if(INSERT)
    string(REPLACE "|" ";" insert_command "${INSERT}")
    execute_process(COMMAND ${insert_command} OUTPUT_VARIABLE inserted RESULT_VARIABLE rc)
    file(READ ${IN} text)
    string(FIND "${text}" "\n; @OPTIONS@\n" at)
    if(NOT rc EQUAL 0 OR at LESS 0)
      message(FATAL_ERROR "${INSERT} failed, or ${IN} has no line \"; @OPTIONS@\"")
    endif()
    string(REPLACE "\n; @OPTIONS@\n" "\n${inserted}" text "${text}")
    file(WRITE ${OUT}.scd.tmp "${text}")
    file(RENAME ${OUT}.scd.tmp ${OUT}.scd)
    set(IN ${OUT}.scd)
  endif()
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUT}.tmp)
    message(FATAL_ERROR "scdoc refused ${IN}")
  endif()
  file(RENAME ${OUT}.tmp ${OUT})
  execute_process(COMMAND ${GZIP} -9nc ${OUT} OUTPUT_FILE ${OUT}.gz.tmp RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUT}")
  endif()
  file(RENAME ${OUT}.gz.tmp ${OUT}.gz)
  return()
endif()

# scdoc is a build tool (Debian's scdoc); a cross build may go without the pages.
if(CMAKE_CROSSCOMPILING)
  find_program(KOLV_SCDOC scdoc)
else()
  find_program(KOLV_SCDOC scdoc REQUIRED)
endif()
find_program(KOLV_GZIP gzip REQUIRED)

# NAME SECTION COMPONENT
set(kolv_pages kolv-netctl 8 netctl)
if(KOLV_BUILD_HOST)
  list(APPEND kolv_pages kolv-webapid 8 host kolv-webapi 1 host kolv-sim 1 sim)
endif()
set(KOLV_MAN_PAGES "")  # NAME;SCDOC pairs (the text a page is made from), for the tests
set(kolv_man_outputs "")
while(kolv_pages AND KOLV_SCDOC)
  list(POP_FRONT kolv_pages name section component)
  set(in ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
  set(out ${PROJECT_BINARY_DIR}/man/${name}.${section})
  set(insert "")
  set(insert_program "")
  set(insert_outputs "")
  set(tested ${in})
  if(name STREQUAL "kolv-webapid")
    # A toolchain whose tests run elsewhere may still name an emulator for build tools.
    set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    if(NOT emulator)
      set(emulator ${KOLV_BUILD_TOOL_EMULATOR})
    endif()
    if(CMAKE_CROSSCOMPILING AND NOT emulator)
      message(STATUS "no emulator to run kolv-webapid-man-options: no page ${name}.${section}")
      continue()
    endif()
    set(insert_program kolv-webapid-man-options)
    set(insert ${emulator} $<TARGET_FILE:${insert_program}>)
    list(JOIN insert "|" insert)
    set(insert -DINSERT=${insert})
    set(insert_outputs ${out}.scd)
    set(tested ${out}.scd)
  endif()
  add_custom_command(OUTPUT ${out} ${out}.gz ${insert_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${KOLV_SCDOC} -DGZIP=${KOLV_GZIP} -DIN=${in} -DOUT=${out}
            ${insert} -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${in} ${CMAKE_CURRENT_LIST_FILE} ${insert_program} COMMENT "scdoc ${name}.${section}"
    VERBATIM)
  list(APPEND kolv_man_outputs ${out} ${out}.gz)
  list(APPEND KOLV_MAN_PAGES ${name} ${tested})
  if(component STREQUAL "sim")
    install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT sim
            EXCLUDE_FROM_ALL)
  else()
    install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endif()
endwhile()
if(kolv_man_outputs)
  add_custom_target(man ALL DEPENDS ${kolv_man_outputs})
endif()

set(KOLV_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completion/kolv-netctl DESTINATION ${KOLV_COMPLETION_DIR} COMPONENT netctl)
if(KOLV_BUILD_HOST)
  install(FILES completion/kolv-webapi DESTINATION ${KOLV_COMPLETION_DIR} COMPONENT host)
endif()
