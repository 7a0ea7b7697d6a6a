# Where the parts install (GNUInstallDirs, relative to the prefix), and the rule for a
# web API module: kolv_install_module(TARGET [COMPONENT NAME]) puts TARGET into the
# host's module folder, in the Debian package of component NAME (default: module).
set(KOLV_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kolv-webapi)
set(KOLV_WWW_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/kolv-webapi/www)
set(KOLV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolvsys)

function(kolv_install_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT module)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${KOLV_MODULE_INSTALL_DIR}
          COMPONENT ${arg_COMPONENT} NAMELINK_SKIP)
endfunction()
