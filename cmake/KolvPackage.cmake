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
set(kolv_components platform dev ${kolv_modules})
# systemd's units, and init scripts for BusyBox-style init (into sysconfdir, so only
# when asked: a firmware image build turns them on).
option(KOLV_INSTALL_INIT_SCRIPT "Install /etc/init.d/kolv-netboot and kolv-webapid (sysconfdir)" OFF)
# The interfaces at power-on (kolv-netctl boot), with kolv-netctl.
configure_file(packaging/kolv-netboot.service.in kolv-netboot.service @ONLY)
configure_file(packaging/kolv-netboot.init.in kolv-netboot.init @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kolv-netboot.service
        DESTINATION lib/systemd/system COMPONENT platform)
if(KOLV_INSTALL_INIT_SCRIPT)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/kolv-netboot.init
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME kolv-netboot COMPONENT platform)
endif()
if(KOLV_BUILD_HOST)
  configure_file(packaging/kolv-webapid.service.in kolv-webapid.service @ONLY)
  configure_file(packaging/kolv-webapid.init.in kolv-webapid.init @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kolv-webapid.service
          DESTINATION lib/systemd/system COMPONENT host)
  if(KOLV_INSTALL_INIT_SCRIPT)
    install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/kolv-webapid.init
            DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME kolv-webapid COMPONENT host)
  endif()
  install(DIRECTORY web/ DESTINATION ${KOLV_WWW_INSTALL_DIR} COMPONENT www)
  list(APPEND kolv_components host www)
endif()

# Debian packages. Their architecture is the target's (a cross build packages for it).
# Each carries its copyright file and changelog in share/doc/PACKAGE.
set(kolv_packages platform libkolvsys1 dev libkolvsys-dev host kolv-webapid www kolv-webapi-www)
foreach(module IN LISTS kolv_modules)
  list(APPEND kolv_packages ${module} kolv-webapi-${module})
endforeach()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
while(kolv_packages)
  list(POP_FRONT kolv_packages component package)
  if(component IN_LIST kolv_components)
    install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    string(TOUPPER ${component} c)
    set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package})
  endif()
endwhile()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kolv firmware team <firmware@kolv.example>" CACHE STRING "Maintainer of the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MAC clone web API for router-class appliances")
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
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libkolvsys1/triggers)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_RECOMMENDS "udhcpc, isc-dhcp-client, iproute2")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libjsoncpp-dev")
set(CPACK_DEBIAN_MACCLONE_PACKAGE_DEPENDS "net-tools")  # ifconfig, arp
list(TRANSFORM kolv_modules PREPEND kolv-webapi- OUTPUT_VARIABLE recommends)
list(APPEND recommends kolv-webapi-www)
list(JOIN recommends ", " CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "john-data")  # the common passwords (password.lst)
set(CPACK_DEBIAN_WWW_PACKAGE_ARCHITECTURE all)
include(CPack)
cpack_add_component(platform DISPLAY_NAME "libkolvsys"
  DESCRIPTION "System library of the appliance (key-value file, interfaces, DHCP), kolv-netctl")
cpack_add_component(dev DISPLAY_NAME "libkolvsys development files"
  DESCRIPTION "Headers, CMake package and pkg-config file for building web API modules" DEPENDS platform)
foreach(module IN LISTS kolv_modules)
  get_property(description GLOBAL PROPERTY KOLV_MODULE_DESCRIPTION_${module})
  cpack_add_component(${module} DESCRIPTION "${description}" DEPENDS platform)
endforeach()
if(KOLV_BUILD_HOST)
  cpack_add_component(host DISPLAY_NAME "kolv-webapid"
    DESCRIPTION "Web API host serving the modules and the admin page, and its client kolv-webapi")
  cpack_add_component(www DISPLAY_NAME "admin page"
    DESCRIPTION "Admin page of the MAC clone web API, served by kolv-webapid")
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
  set_tests_properties(package.contents PROPERTIES TIMEOUT 300)
  if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    # dpkg-shlibdeps looks up the target's libraries.
    set_tests_properties(package.contents PROPERTIES
      ENVIRONMENT "DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  endif()
endif()
