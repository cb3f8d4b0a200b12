# The Debian packages, one per install component (cmake/VeltroInstall.cmake):
#   cpack -G DEB --config <build>/CPackConfig.cmake
# Each holds its copyright and changelog in /usr/share/doc/<package>/; the
# library package its shlibs file and the ldconfig trigger. Dependencies on
# system libraries come from the binaries (dpkg-shlibdeps, from dpkg-dev),
# those between the packages are exact versions.
set(VELTRO_PACKAGE_MAINTAINER "Veltro maintainers <maintainers@veltro.example>" CACHE STRING
  "The Maintainer field of the Debian packages")

set(_version ${PROJECT_VERSION})
set(_library_package ${VELTRO_LIBRARY_PACKAGE})
set(_packages
  agent veltro
  library ${_library_package}
  development libveltroclient-dev
  python python3-veltro)
set(_components agent library development python)
if(TARGET veltrorv-client)
  list(APPEND _packages rdpplugin veltro-freerdp2-plugin)
  list(APPEND _components rdpplugin)
endif()

# /usr/share/doc/<package>/: the copyright file and the changelog, compressed
# as Debian wants it (gzip -9n: no name, no time).
find_program(VELTRO_GZIP gzip REQUIRED)
# The changelog's newest entry carries the project's version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/generated/changelog @ONLY)
set(_changelog ${PROJECT_BINARY_DIR}/generated/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${VELTRO_GZIP} ${PROJECT_BINARY_DIR}/generated/changelog ${_changelog}
  DEPENDS ${PROJECT_BINARY_DIR}/generated/changelog
  VERBATIM)
add_custom_target(veltro_changelog ALL DEPENDS ${_changelog})
while(_packages)
  list(POP_FRONT _packages component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
endwhile()

set(CPACK_PACKAGE_NAME veltro)
set(CPACK_PACKAGE_VERSION ${_version})
set(CPACK_PACKAGE_CONTACT "${VELTRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTRO_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each
# package's own synopsis, the first line of its description below.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private folder's library is the library package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
# Each description: its first line is the synopsis; CPack indents the rest
# and makes an empty line a paragraph break.

set(CPACK_DEBIAN_AGENT_DESCRIPTION
"host-side channel agent of a hosted-desktop communications client
veltroruvevuri connects the client processes of a unified-communications
client in a hosted virtual desktop to a peer agent on the user's endpoint,
over the virtual channel of the remote-display protocol, and carries named
one-way streams between shared-memory regions and the channel.

This package holds the agent, the command-line tool veltro-client that
starts, watches and talks to it as a client application does, the TCP
channel library SockBridge with its install script, a systemd user unit
(one instance per client name) and the documentation with the examples.")
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "${_library_package} (= ${_version})")

set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"client library of the Veltro channel agent
libveltroclient lets a program open streams of the channel agent of its
session and move data through them, send the agent INFO requests and
receive its notifications, from C or C++.

This package holds the shared library and the logging library that it, the
agent and SockBridge load.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"client library of the Veltro channel agent - development files
libveltroclient lets a program open streams of the channel agent of its
session and move data through them, send the agent INFO requests and
receive its notifications, from C or C++.

This package holds the C and C++ headers, the CMake package (Veltro::client)
and the pkg-config file (veltro-client).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_library_package} (= ${_version})")

set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python 3 package of the Veltro channel agent's client library
The module veltro wraps libveltroclient: a Python program opens streams of
the channel agent of its session, moves data through them and talks to the
agent with INFO requests and notifications.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${_library_package} (= ${_version})")

set(CPACK_DEBIAN_RDPPLUGIN_DESCRIPTION
"FreeRDP 2 plug-in of the Veltro channel agent, for the endpoint
The remote-desktop client xfreerdp loads it with /dvc:veltrorv. It carries
the Veltro agents' dynamic virtual channel VELTRORV between the hosted
desktop's channel agent and the peer agent on this endpoint, which it
reaches over an owner-only local socket, checking every frame on the way.

Install it on the user's endpoint, beside FreeRDP 2; the hosted desktop
needs only the veltro package.")
# FreeRDP's client library is what loads it from the add-in folder; the
# other dependencies come from the binary.
set(CPACK_DEBIAN_RDPPLUGIN_PACKAGE_DEPENDS "libfreerdp-client2-2")

set(CPACK_GENERATOR DEB)
include(CPack)
