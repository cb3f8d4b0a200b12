# cmake --install <dir> [--prefix P]: the agent and veltro-client in bin/, the
# client SDK (the shared library veltroclient in lib/, its headers in
# include/veltro/, its CMake package in lib/cmake/Veltro/, its pkg-config file
# in lib/pkgconfig/ and, on Linux, its Python package in
# lib/python3/dist-packages/veltro/), the
# logging library and SockBridge (with install.sh, which copies it into the
# user's data folder where the agent loads it) in lib/veltro/, SockBridge's
# example configuration in share/veltro/ and the documentation in
# share/doc/veltro/. Tests, test libraries, benchmarks and fuzz targets are
# not installed. cpack -G DEB makes a Debian package of the same files.
include(GNUInstallDirs)
set(VELTRO_INSTALL_PRIVATEDIR ${CMAKE_INSTALL_LIBDIR}/veltro)
set(VELTRO_INSTALL_DATADIR ${CMAKE_INSTALL_DATAROOTDIR}/veltro)
set(VELTRO_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltro)

# The programs find the logging library relative to themselves (any prefix).
# SockBridge, copied into the user's data folder, needs no search path: the
# agent that loads it has the logging library loaded already.
set_target_properties(veltroruvevuri veltro-client PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${VELTRO_INSTALL_PRIVATEDIR}")

install(TARGETS veltroruvevuri veltro-client
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS veltro_logging
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${VELTRO_INSTALL_PRIVATEDIR})
install(TARGETS SockBridge
  LIBRARY DESTINATION ${VELTRO_INSTALL_PRIVATEDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/channels/SockBridge/install.sh
  DESTINATION ${VELTRO_INSTALL_PRIVATEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/channels/SockBridge/SockBridge.conf.example
  DESTINATION ${VELTRO_INSTALL_DATADIR})

# The client SDK. Its library finds the logging library in lib/veltro/.
include(CMakePackageConfigHelpers)
set(VELTRO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Veltro)
set_target_properties(veltroclient PROPERTIES INSTALL_RPATH "$ORIGIN/veltro")
install(TARGETS veltroclient EXPORT VeltroTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/sdk/include/veltro/client.h ${PROJECT_SOURCE_DIR}/sdk/include/veltro/client.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltro)
install(EXPORT VeltroTargets NAMESPACE Veltro:: DESTINATION ${VELTRO_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/sdk/cmake/VeltroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/VeltroConfig.cmake INSTALL_DESTINATION ${VELTRO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/VeltroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/VeltroConfig.cmake
  ${PROJECT_BINARY_DIR}/generated/VeltroConfigVersion.cmake DESTINATION ${VELTRO_INSTALL_CMAKEDIR})
# The pkg-config file finds the prefix relative to itself, so that a staged or
# moved install works as well.
file(RELATIVE_PATH VELTRO_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/sdk/cmake/veltro-client.pc.in ${PROJECT_BINARY_DIR}/generated/veltro-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/veltro-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(NOT WIN32)
  set(VELTRO_INSTALL_PYTHONDIR lib/python3/dist-packages/veltro)
  file(RELATIVE_PATH VELTRO_PY_LIBRARY_FROM_PYDIR /prefix/${VELTRO_INSTALL_PYTHONDIR}
    /prefix/${CMAKE_INSTALL_LIBDIR}/libveltroclient.so.${PROJECT_VERSION_MAJOR})
  configure_file(${PROJECT_SOURCE_DIR}/sdk/python/veltro/_library.py.in
    ${PROJECT_BINARY_DIR}/generated/python/_library.py @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/python/veltro/__init__.py ${PROJECT_BINARY_DIR}/generated/python/_library.py
    DESTINATION ${VELTRO_INSTALL_PYTHONDIR})
endif()

file(GLOB _veltro_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_veltro_docs}
  DESTINATION ${VELTRO_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/channels/SockBridge/README.md
  DESTINATION ${VELTRO_INSTALL_DOCDIR} RENAME SockBridge.md)

if(WIN32)
  return()
endif()

# The Debian package.
set(CPACK_PACKAGE_NAME veltro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Veltro maintainers <veltro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Host-side channel agent of a hosted-desktop communications client")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The dependencies (libspdlog, libfmt, libssl, libstdc++) come from the
# binaries themselves (dpkg-shlibdeps, from dpkg-dev); the private folder's
# library is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/lib)
set(CPACK_GENERATOR DEB)
include(CPack)
