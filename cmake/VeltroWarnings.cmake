# The warnings of every target of the project. They are errors in the presets
# (and so in CI and for the project's developers); a packager's plain build
# shows them but goes on, since another compiler release can warn falsely
# (GCC 12 does at -O3 on some string concatenations in the tests).
option(VELTRO_WARNINGS_AS_ERRORS "Treat build warnings as errors" OFF)
add_library(veltro_warnings INTERFACE)
target_compile_options(veltro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  # clang checks the lock annotations (veltro/os/ThreadSafety.h), the beta
  # part being the order in which locks are taken.
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety-beta>
  $<$<BOOL:${VELTRO_WARNINGS_AS_ERRORS}>:-Werror>)

function(veltro_target name)
  target_link_libraries(${name} PRIVATE veltro_warnings)
endfunction()
