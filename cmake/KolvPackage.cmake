# SPDX-License-Identifier: Apache-2.0
# What the platform installs for module authors (headers are in platform/), the host's
# service files, and the Debian packages: one per component, made by `cpack -G DEB`.
include(CMakePackageConfigHelpers)
set(KOLV_FULL_SBINDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR})

install(EXPORT kolvsys-targets NAMESPACE kolvsys:: DESTINATION ${KOLV_CMAKE_INSTALL_DIR}
        COMPONENT dev)
configure_package_config_file(packaging/kolvsys-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kolvsys-config.cmake INSTALL_DESTINATION ${KOLV_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kolvsys-config-version.cmake
  COMPATIBILITY SameMajorVersion)
configure_file(packaging/kolvsys.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kolvsys.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kolvsys-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kolvsys-config-version.cmake
        DESTINATION ${KOLV_CMAKE_INSTALL_DIR} COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kolvsys.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

get_property(kolv_modules GLOBAL PROPERTY KOLV_MODULE_COMPONENTS)
set(kolv_components platform netctl dev ${kolv_modules})
# systemd's units; the init scripts for BusyBox-style init (and sysvinit), the host's
# options file and the sample network configuration go into sysconfdir: by default only
# in a system build (prefix /usr, sysconfdir /etc), which the packages are.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kolv_sysconf_default ON)
else()
  set(kolv_sysconf_default OFF)
endif()
option(KOLV_INSTALL_SYSCONF
  "Install /etc/init.d/kolv-netboot and kolv-webapid, /etc/default/kolv-webapid and a sample /etc/kolvnet.conf (sysconfdir)"
  ${kolv_sysconf_default})
set(kolv_etc ${CMAKE_INSTALL_FULL_SYSCONFDIR})
# The interfaces at power-on (kolv-netctl boot), with kolv-netctl.
configure_file(packaging/kolv-netboot.service.in kolv-netboot.service @ONLY)
configure_file(packaging/kolv-netboot.init.in kolv-netboot.init @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kolv-netboot.service
        DESTINATION lib/systemd/system COMPONENT netctl)
if(KOLV_INSTALL_SYSCONF)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/kolv-netboot.init
          DESTINATION ${kolv_etc}/init.d RENAME kolv-netboot COMPONENT netctl)
  install(FILES packaging/kolvnet.conf DESTINATION ${kolv_etc} COMPONENT netctl)
endif()
if(KOLV_BUILD_HOST)
  configure_file(packaging/kolv-webapid.service.in kolv-webapid.service @ONLY)
  configure_file(packaging/kolv-webapid.init.in kolv-webapid.init @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kolv-webapid.service
          DESTINATION lib/systemd/system COMPONENT host)
  if(KOLV_INSTALL_SYSCONF)
    install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/kolv-webapid.init
            DESTINATION ${kolv_etc}/init.d RENAME kolv-webapid COMPONENT host)
    install(FILES packaging/kolv-webapid.default DESTINATION ${kolv_etc}/default
            RENAME kolv-webapid COMPONENT host)
    # The accounts file's folder (kolv-webapid --add-user USER --auth-file
    # /etc/kolv-webapid/users makes the file).
    install(DIRECTORY DESTINATION ${kolv_etc}/kolv-webapid COMPONENT host)
  endif()
  install(DIRECTORY web/ DESTINATION ${KOLV_WWW_INSTALL_DIR} COMPONENT www)
  list(APPEND kolv_components host www)
endif()

# Debian packages. Their architecture is the target's (a cross build packages for it).
# Each carries the copyright file (DEP-5), the Debian changelog and an SBOM
# (packaging/sbom.cmake) in share/doc/PACKAGE.
set(kolv_packages platform libkolvsys1 netctl kolv-netctl dev libkolvsys-dev host kolv-webapid
    www kolv-webapi-www)
foreach(module IN LISTS kolv_modules)
  list(APPEND kolv_packages ${module} kolv-webapi-${module})
endforeach()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
while(kolv_packages)
  list(POP_FRONT kolv_packages component package)
  if(component IN_LIST kolv_components)
    install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    string(TOUPPER ${component} c)
    set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package})
  endif()
endwhile()

# Version UPSTREAM-REVISION: the upstream version is the project's (three numbers), the
# Debian revision KOLV_PACKAGE_REVISION; packaging/changelog's newest entry must name the
# same (the package test checks it).
set(KOLV_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")
set(KOLV_PACKAGE_MAINTAINER "KOLV Maintainers <maintainers@kolv.invalid>" CACHE STRING
    "Maintainer field of the packages: NAME <ADDRESS>")
if(NOT KOLV_PACKAGE_MAINTAINER MATCHES "^([^<>]*[^<> ]) <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "KOLV_PACKAGE_MAINTAINER must be NAME <ADDRESS>, not \"${KOLV_PACKAGE_MAINTAINER}\"")
endif()
set(CPACK_KOLV_MAINTAINER_NAME ${CMAKE_MATCH_1})
set(kolv_patch 0)
if(PROJECT_VERSION_PATCH)
  set(kolv_patch ${PROJECT_VERSION_PATCH})
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${kolv_patch})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KOLV_PACKAGE_REVISION})
set(CPACK_PACKAGE_CONTACT ${KOLV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOLV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kolv_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libkolvsys is in a package of this build: the module's dependency on it is the
# component's, dpkg-shlibdeps finds the library here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/syslib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(KOLV_DEB_ARCH)
  set(CPACK_KOLV_HOST_ARCH ${KOLV_DEB_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_KOLV_HOST_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CPACK_KOLV_HOST_ARCH})
endif()
# The SBOMs, written into the staging folders before the packages are made; their
# timestamp is the changelog's (the same build gives the same file).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/sbom.cmake)
set(CPACK_KOLV_COMPONENTS ${kolv_components})
execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog -S Timestamp
                OUTPUT_VARIABLE kolv_changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(kolv_changelog_epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${kolv_changelog_epoch})
  string(TIMESTAMP CPACK_KOLV_CHANGELOG_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

# Maintainer scripts and conffiles (packaging/PACKAGE/); the library's symbols file.
set(kolv_pkg ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA
    ${kolv_pkg}/libkolvsys1/triggers ${kolv_pkg}/libkolvsys1/symbols)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_NETCTL_PACKAGE_RECOMMENDS "udhcpc, isc-dhcp-client, iproute2")
set(CPACK_DEBIAN_NETCTL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libjsoncpp-dev")
set(CPACK_DEBIAN_MACCLONE_PACKAGE_DEPENDS "net-tools")  # ifconfig, arp
list(TRANSFORM kolv_modules PREPEND kolv-webapi- OUTPUT_VARIABLE recommends)
list(APPEND recommends kolv-webapi-www)
list(JOIN recommends ", " CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "john-data")  # the common passwords (password.lst)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WWW_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_WWW_PACKAGE_SECTION web)
if(KOLV_INSTALL_SYSCONF)
  set(CPACK_DEBIAN_NETCTL_PACKAGE_CONTROL_EXTRA
      ${kolv_pkg}/kolv-netctl/conffiles ${kolv_pkg}/kolv-netctl/postinst
      ${kolv_pkg}/kolv-netctl/postrm)
  set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA
      ${kolv_pkg}/kolv-webapid/conffiles ${kolv_pkg}/kolv-webapid/postinst
      ${kolv_pkg}/kolv-webapid/prerm ${kolv_pkg}/kolv-webapid/postrm)
endif()
include(CPack)
# Each package's description: its synopsis, then what it is for, in paragraphs (a line
# of one full stop between two) that kolv_description wraps as Debian's fields want them.
function(kolv_description var text)
  string(REPLACE ";" "," text "${text}")  # a list separator would cut the text
  string(FIND "${text}" "\n" nl)
  string(SUBSTRING "${text}" 0 ${nl} out)
  math(EXPR nl "${nl} + 1")
  string(SUBSTRING "${text}" ${nl} -1 body)
  string(REPLACE "\n.\n" "<kolv-paragraph>" body "${body}")
  string(REPLACE "\n" " " body "${body}")
  string(REPLACE "<kolv-paragraph>" ";" paragraphs "${body}")
  set(first ON)
  foreach(paragraph IN LISTS paragraphs)
    if(NOT first)
      string(APPEND out "\n.")
    endif()
    set(first OFF)
    string(REGEX REPLACE " +" ";" words "${paragraph}")
    set(line)
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" len)
      if(line AND len GREATER 78)
        string(APPEND out "\n${line}")
        set(line ${word})
      elseif(line)
        string(APPEND line " ${word}")
      else()
        set(line ${word})
      endif()
    endforeach()
    string(APPEND out "\n${line}")
  endforeach()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
macro(kolv_add_component component)
  cmake_parse_arguments(kc "" "DISPLAY_NAME;DESCRIPTION" "DEPENDS" ${ARGN})
  kolv_description(kc_text "${kc_DESCRIPTION}")
  cpack_add_component(${component} DISPLAY_NAME "${kc_DISPLAY_NAME}" DESCRIPTION "${kc_text}"
                      DEPENDS ${kc_DEPENDS})
endmacro()
kolv_add_component(platform DISPLAY_NAME "libkolvsys"
  DESCRIPTION "system library of the KOLV appliance platform
libkolvsys carries out what the web API modules of a router-class appliance's admin
interface ask of the system: the key-value configuration files, interface information
and IPv4 settings over rtnetlink, a DHCP probe that changes nothing, the DHCP clients of
the interfaces, and the watch that puts a MAC switch back when no lease follows it.
.
This package holds the shared library, kolv-netctl its command-line tool."
  DEPENDS netctl)
kolv_add_component(netctl DISPLAY_NAME "kolv-netctl"
  DESCRIPTION "network tool of the KOLV appliance platform
kolv-netctl brings up the appliance's interfaces at power-on (each with its stored clone
MAC or its factory MAC with the link down, then its address or DHCP client), applies the
leases of the DHCP client's event script, watches a MAC switch until a lease confirms
it, and prints interface, lease and switch state.
.
This package holds the tool, the DHCP client's event script, the boot unit
kolv-netboot (enabled by nobody but the appliance's image) and a sample
/etc/kolvnet.conf.")
kolv_add_component(dev DISPLAY_NAME "libkolvsys development files"
  DESCRIPTION "development files for libkolvsys and KOLV web API modules
The headers of the web API module interface (kolv_webapi.h) and of the system library
(kolv_sys.h, kolv_sys_status.h), the libkolvsys.so link, a pkg-config file and a CMake
package (find_package(kolvsys)) for building modules that kolv-webapid loads."
  DEPENDS platform)
foreach(module IN LISTS kolv_modules)
  get_property(description GLOBAL PROPERTY KOLV_MODULE_DESCRIPTION_${module})
  get_property(long GLOBAL PROPERTY KOLV_MODULE_LONG_DESCRIPTION_${module})
  if(NOT long)
    set(long "A web API module that kolv-webapid loads from its module folder.")
  endif()
  kolv_add_component(${module} DISPLAY_NAME kolv-webapi-${module} DESCRIPTION "${description}\n${long}" DEPENDS platform)
endforeach()
if(KOLV_BUILD_HOST)
  kolv_add_component(host DISPLAY_NAME "kolv-webapid"
    DESCRIPTION "web API host of the KOLV appliance's admin interface
kolv-webapid serves the web API modules of its module folder at /webapi/entry and the
admin page, over HTTPS with a key and certificate of its own by default. Logins are
checked against an accounts file of crypt(3) hashes (there is no built-in password),
sessions and device cookies are the host's, and every change is written to a
hash-chained audit trail and to syslog.
.
This package holds the daemon, its client kolv-webapi, the systemd unit and the init
script. The service starts once an account exists.")
  kolv_add_component(www DISPLAY_NAME "admin page"
    DESCRIPTION "admin page of the KOLV appliance, served by kolv-webapid
The static page (HTML, CSS and JavaScript, no framework) through which the appliance's
owner logs in, clones or restores the MAC address of an interface and follows the
interfaces' status and the system log.")
endif()

# The install into a staging folder, the packages' contents and lintian. Not in the
# sanitizer build, whose programs are not for installing.
option(KOLV_TEST_PACKAGES "Test the Debian packages (off for a target that Debian has no port of)" ON)
if(KOLV_BUILD_TESTS AND NOT KOLV_SANITIZE)
  add_test(NAME package.install
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-install.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_LIBDIR}
            ${KOLV_BUILD_HOST} "${CMAKE_TOOLCHAIN_FILE}" "${CMAKE_PREFIX_PATH}")
endif()
if(KOLV_BUILD_TESTS AND NOT KOLV_SANITIZE AND KOLV_TEST_PACKAGES)
  add_test(NAME package.contents
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-packages.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR} ${KOLV_BUILD_HOST})
  set_tests_properties(package.contents PROPERTIES TIMEOUT 600)
  if(KOLV_BUILD_HOST AND NOT CMAKE_CROSSCOMPILING AND KOLV_INSTALL_SYSCONF)
    # Every package installed, run, purged in an isolated root (needs root).
    add_test(NAME package.root
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-root.sh ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(package.root PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  endif()
  if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    # dpkg-shlibdeps looks up the target's libraries.
    set_tests_properties(package.contents PROPERTIES
      ENVIRONMENT "DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  endif()
endif()
