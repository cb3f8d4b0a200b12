# What the Windows flavour takes from the build machine's Debian packages:
# spdlog, fmt and CLI11 as header-only libraries (their headers are the same
# for every target; only the compiled libraries are for Linux), and GoogleTest
# built from the sources that the googletest package ships.

# Only these libraries' folders are put on the include path, never all of
# /usr/include, whose system headers are Linux's.
set(VELTRO_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${VELTRO_WINDOWS_HEADERS})
foreach(_lib spdlog fmt CLI)
  if(NOT EXISTS /usr/include/${_lib})
    message(FATAL_ERROR "/usr/include/${_lib} is missing: install libspdlog-dev, libfmt-dev and libcli11-dev")
  endif()
  file(CREATE_LINK /usr/include/${_lib} ${VELTRO_WINDOWS_HEADERS}/${_lib} SYMBOLIC)
endforeach()
add_library(veltro_spdlog_header_only INTERFACE)
target_include_directories(veltro_spdlog_header_only SYSTEM INTERFACE ${VELTRO_WINDOWS_HEADERS})
# Wide file names: the log may live in a folder whose name is not ASCII.
target_compile_definitions(veltro_spdlog_header_only INTERFACE SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES)
add_library(spdlog::spdlog ALIAS veltro_spdlog_header_only)
add_library(veltro_cli11_header_only INTERFACE)
target_include_directories(veltro_cli11_header_only SYSTEM INTERFACE ${VELTRO_WINDOWS_HEADERS})
add_library(CLI11::CLI11 ALIAS veltro_cli11_header_only)

macro(veltro_windows_gtest)
  set(_gtest_sources /usr/src/googletest)
  if(NOT EXISTS ${_gtest_sources}/CMakeLists.txt)
    message(FATAL_ERROR "${_gtest_sources} is missing: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${_gtest_sources} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # googletest's own build names them GTest::gtest and GTest::gmock already.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endmacro()
