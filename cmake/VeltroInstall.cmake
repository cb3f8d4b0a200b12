# cmake --install <dir> [--prefix P]: the agent and veltro-client in bin/, the
# client SDK (the shared library veltroclient in lib/, its headers in
# include/veltro/, its CMake package in lib/cmake/Veltro/, its pkg-config file
# in lib/pkgconfig/ and, on Linux, its Python package in
# lib/python3/dist-packages/veltro/), the logging library, SockBridge (with
# install.sh, which copies it into the user's data folder where the agent
# loads it) and RdpBridge (with install-rdpbridge.sh) in lib/veltro/, SockBridge's example configuration in
# share/veltro/, the systemd user unit in lib/systemd/user/, the manual pages
# in share/man/man1/ and the documentation (with the examples) in
# share/doc/veltro/. Tests, test libraries, benchmarks and fuzz targets are
# not installed.
#
# Every file belongs to one component, and cpack -G DEB makes one Debian
# package of each (cmake/VeltroPackage.cmake):
#   agent        veltro: the agent, veltro-client, SockBridge, RdpBridge, the
#                unit, docs
#   library      libveltroclient<major>: the client library and the logging
#                library that it, the agent and SockBridge load
#   development  libveltroclient-dev: headers, CMake package, pkg-config file
#   python       python3-veltro: the Python package
#   rdpplugin    veltro-freerdp2-plugin: the FreeRDP 2 client plug-in, in
#                FreeRDP's add-in folder (channels/RdpPlugin/)
include(GNUInstallDirs)
set(VELTRO_INSTALL_PRIVATEDIR ${CMAKE_INSTALL_LIBDIR}/veltro)
set(VELTRO_INSTALL_DATADIR ${CMAKE_INSTALL_DATAROOTDIR}/veltro)
set(VELTRO_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltro)
set(VELTRO_LIBRARY_PACKAGE libveltroclient${PROJECT_VERSION_MAJOR})

# The programs find the logging library relative to themselves (any prefix).
# SockBridge, copied into the user's data folder, needs no search path: the
# agent that loads it has the logging library loaded already.
set_target_properties(veltroruvevuri veltro-client PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${VELTRO_INSTALL_PRIVATEDIR}")

install(TARGETS veltroruvevuri veltro-client
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(TARGETS veltro_logging
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${VELTRO_INSTALL_PRIVATEDIR} COMPONENT library)
install(TARGETS SockBridge
  LIBRARY DESTINATION ${VELTRO_INSTALL_PRIVATEDIR} COMPONENT agent)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/channels/SockBridge/install.sh
  DESTINATION ${VELTRO_INSTALL_PRIVATEDIR} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/channels/SockBridge/SockBridge.conf.example
  DESTINATION ${VELTRO_INSTALL_DATADIR} COMPONENT agent)
# RdpBridge beside SockBridge, with its own install script (its configuration
# is written by the script: a mode and nothing more).
install(TARGETS RdpBridge
  LIBRARY DESTINATION ${VELTRO_INSTALL_PRIVATEDIR} COMPONENT agent)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/channels/RdpBridge/install.sh
  DESTINATION ${VELTRO_INSTALL_PRIVATEDIR} RENAME install-rdpbridge.sh COMPONENT agent)

# The client SDK. Its library finds the logging library in lib/veltro/.
include(CMakePackageConfigHelpers)
set(VELTRO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Veltro)
set_target_properties(veltroclient PROPERTIES INSTALL_RPATH "$ORIGIN/veltro")
install(TARGETS veltroclient EXPORT VeltroTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/include/veltro/client.h ${PROJECT_SOURCE_DIR}/sdk/include/veltro/client.hpp
  ${VELTRO_SDK_GENERATED_INCLUDE}/veltro/client_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltro COMPONENT development)
install(EXPORT VeltroTargets NAMESPACE Veltro:: DESTINATION ${VELTRO_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/sdk/cmake/VeltroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/VeltroConfig.cmake INSTALL_DESTINATION ${VELTRO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/VeltroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/VeltroConfig.cmake
  ${PROJECT_BINARY_DIR}/generated/VeltroConfigVersion.cmake DESTINATION ${VELTRO_INSTALL_CMAKEDIR}
  COMPONENT development)

# Files that name the prefix they are installed under (the pkg-config file, the
# systemd unit) are written when they are installed, with the prefix of that
# install: a package's /usr, or cmake --install's --prefix.
function(veltro_install_configured template destination component)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(out ${PROJECT_BINARY_DIR}/generated/installed/${name})
  install(CODE "
    set(VELTRO_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(VELTRO_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(VELTRO_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${VELTRO_INSTALL_DOCDIR}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${template}\" \"${out}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${out}\")"
    COMPONENT ${component})
endfunction()
veltro_install_configured(${PROJECT_SOURCE_DIR}/sdk/cmake/veltro-client.pc.in
  ${CMAKE_INSTALL_LIBDIR}/pkgconfig development)

if(VELTRO_FLAVOUR STREQUAL "posix")
  set(VELTRO_INSTALL_PYTHONDIR lib/python3/dist-packages/veltro)
  file(RELATIVE_PATH VELTRO_PY_LIBRARY_FROM_PYDIR /prefix/${VELTRO_INSTALL_PYTHONDIR}
    /prefix/${CMAKE_INSTALL_LIBDIR}/libveltroclient.so.${PROJECT_VERSION_MAJOR})
  configure_file(${PROJECT_SOURCE_DIR}/sdk/python/veltro/_library.py.in
    ${PROJECT_BINARY_DIR}/generated/python/_library.py @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/python/veltro/__init__.py ${PROJECT_BINARY_DIR}/generated/python/_library.py
    DESTINATION ${VELTRO_INSTALL_PYTHONDIR} COMPONENT python)
  # The agent as a systemd user service, one instance per client name.
  veltro_install_configured(${PROJECT_SOURCE_DIR}/packaging/veltro-agent@.service.in lib/systemd/user agent)
endif()

# The documentation keeps the source tree's folders, so that the links
# between its files work where it is installed.
foreach(doc README.md docs/operating.md docs/protocol.md docs/glossary.md docs/regions.md docs/datapath.md docs/datapath.svg
    docs/building.md docs/seam.md docs/windows.md docs/transport.md docs/statistics.md docs/channels.md
    docs/benchmarks.md docs/soak.md docs/security.md
    docs/datapath.dot channels/SockBridge/README.md channels/RdpBridge/README.md
    tools/veltro-client/README.md sdk/README.md src/virtualchannel/src/hvd/RUVEvuri/README.md
    bench/endtoend/results/README.md bench/endtoend/results/endtoend.png
    examples/README.md examples/CMakeLists.txt examples/cpp/send.cpp examples/c/receive.c
    examples/python/echo.py)
  get_filename_component(folder ${doc} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${VELTRO_INSTALL_DOCDIR}/${folder} COMPONENT agent)
endforeach()

if(VELTRO_FLAVOUR STREQUAL "win32")
  return()
endif()
include(cmake/VeltroManPages.cmake)
include(cmake/VeltroPackage.cmake)
