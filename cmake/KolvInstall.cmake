# Where the parts install (GNUInstallDirs, relative to the prefix), and the rule for a
# web API module:
#   kolv_install_module(TARGET COMPONENT NAME DESCRIPTION TEXT)
# puts TARGET into the host's module folder, in the Debian package kolv-webapi-NAME.
set(KOLV_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kolv-webapi)
set(KOLV_WWW_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/kolv-webapi/www)
set(KOLV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolvsys)

function(kolv_install_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT;DESCRIPTION" "")
  if(NOT arg_COMPONENT OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "kolv_install_module(${target}): COMPONENT and DESCRIPTION are required")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${KOLV_MODULE_INSTALL_DIR}
          COMPONENT ${arg_COMPONENT} NAMELINK_SKIP)
  set_property(GLOBAL APPEND PROPERTY KOLV_MODULE_COMPONENTS ${arg_COMPONENT})
  set_property(GLOBAL PROPERTY KOLV_MODULE_DESCRIPTION_${arg_COMPONENT} "${arg_DESCRIPTION}")
endfunction()
