# cmake --install <dir> [--prefix P]: the agent and veltro-client in bin/, the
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
