# SPDX-License-Identifier: Apache-2.0
# Where the parts install (GNUInstallDirs, relative to the prefix), and the rule for a
# web API module:
#   kolv_install_module(TARGET COMPONENT NAME DESCRIPTION TEXT [LONG_DESCRIPTION TEXT])
# puts TARGET into the host's module folder, in the Debian package kolv-webapi-NAME:
# DESCRIPTION is its one-line synopsis, LONG_DESCRIPTION the paragraph below it.
set(KOLV_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kolv-webapi)
set(KOLV_WWW_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/kolv-webapi/www)
set(KOLV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolvsys)

function(kolv_install_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT;DESCRIPTION;LONG_DESCRIPTION" "")
  if(NOT arg_COMPONENT OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "kolv_install_module(${target}): COMPONENT and DESCRIPTION are required")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${KOLV_MODULE_INSTALL_DIR}
          COMPONENT ${arg_COMPONENT} NAMELINK_SKIP)
  set_property(GLOBAL APPEND PROPERTY KOLV_MODULE_COMPONENTS ${arg_COMPONENT})
  set_property(GLOBAL PROPERTY KOLV_MODULE_DESCRIPTION_${arg_COMPONENT} "${arg_DESCRIPTION}")
  set_property(GLOBAL PROPERTY KOLV_MODULE_LONG_DESCRIPTION_${arg_COMPONENT} "${arg_LONG_DESCRIPTION}")
endfunction()

# A web API module: a shared library of SOURCES that exports only what the modules'
# version script (webapi-module.map) lets out, GetAPITable and gTable, checked by the
# test EXPORT_TEST, and installed as kolv_install_module does.
#   kolv_add_module(TARGET SOURCES ... EXPORT_TEST NAME COMPONENT NAME DESCRIPTION TEXT
#                   [LONG_DESCRIPTION TEXT])
set(KOLV_MODULE_MAP ${CMAKE_CURRENT_LIST_DIR}/webapi-module.map)
function(kolv_add_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_TEST;COMPONENT;DESCRIPTION;LONG_DESCRIPTION" "SOURCES")
  add_library(${target} SHARED ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${target}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${KOLV_MODULE_MAP})
  target_link_libraries(${target} PRIVATE kolv_platform)
  # The version script keeps library template instances (std::string, JsonCpp) local.
  target_link_options(${target} PRIVATE "LINKER:--version-script=${KOLV_MODULE_MAP}")
  if(TARGET kolvsys)
    target_link_libraries(${target} PRIVATE kolvsys)
  endif()
  kolv_install_module(${target} COMPONENT ${arg_COMPONENT} DESCRIPTION "${arg_DESCRIPTION}"
                      LONG_DESCRIPTION "${arg_LONG_DESCRIPTION}")
  if(KOLV_BUILD_TESTS)
    kolv_add_export_test(NAME ${arg_EXPORT_TEST} TARGET ${target} SYMBOLS GetAPITable gTable)
  endif()
endfunction()
