# What `cmake --install` and `cpack` add beyond the targets' own rules: the
# CMake package and the pkg-config file of the client, the manual page, and
# the Debian package. Every file found by a consumer locates the library
# relative to itself, so one build installs correctly under any --prefix
# (and into cpack's staging directory).

include(CMakePackageConfigHelpers)

set(ZAVARE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pmgr_client)
install(EXPORT pmgr_client-targets
  NAMESPACE pmgr_client::
  DESTINATION ${ZAVARE_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/pmgr_client-config.cmake.in
  ${PROJECT_BINARY_DIR}/pmgr_client-config.cmake
  INSTALL_DESTINATION ${ZAVARE_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/pmgr_client-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/pmgr_client-config.cmake
  ${PROJECT_BINARY_DIR}/pmgr_client-config-version.cmake
  DESTINATION ${ZAVARE_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own directory. An
# absolute directory given at configure time is kept as it is.
set(ZAVARE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${ZAVARE_PC_DIR}")
  set(ZAVARE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZAVARE_PC_PREFIX /${ZAVARE_PC_DIR} /)
  string(REGEX REPLACE "/$" "" ZAVARE_PC_PREFIX "\${pcfiledir}/${ZAVARE_PC_PREFIX}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZAVARE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZAVARE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/pmgr_client.pc.in
  ${PROJECT_BINARY_DIR}/pmgr_client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pmgr_client.pc DESTINATION ${ZAVARE_PC_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/zavare_run.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zavare)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zavare developers")
set(CPACK_PACKAGE_CONTACT "zavare developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zavare developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "process-manager client and launcher for parallel-job start-up")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The pmgr_client library (shared and static, with its C header, a CMake
package and a pkg-config file) lets every process of a parallel job
exchange address data with the launcher at start-up, then offers a
barrier, abort and an orderly finalize. zavare_run starts and serves such
jobs on one or several hosts; zavare_test is its launch test driver.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# dpkg-shlibdeps works out the dependencies (libc6, and the C++ runtime of
# the two programs); the package's own library is found in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
get_target_property(ZAVARE_CLIENT_BUILD_DIR pmgr_client BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ZAVARE_CLIENT_BUILD_DIR})
include(CPack)
