# The hardening a Debian package's binaries are expected to have, on Linux
# builds that are neither sanitized nor fuzzed (the sanitizers bring their
# own checks and do not mix with fortified functions): position-independent
# executables and read-only relocations bound at start (lintian's
# hardening-no-pie and -no-bindnow), and, in the packager's optimised build,
# fortified C library calls (-no-fortify-functions).
if(WIN32 OR VELTRO_SANITIZE OR VELTRO_BUILD_FUZZ)
  return()
endif()
include(CheckPIESupported)
check_pie_supported()
add_link_options(-Wl,-z,relro -Wl,-z,now)
# _FORTIFY_SOURCE needs optimisation, and it marks more calls whose result
# must be used: it is the packager's build's (warnings shown, not errors, as
# the README's quick start builds), not the presets', whose -Werror would
# turn each such mark in code under way into a broken build.
if(NOT VELTRO_WARNINGS_AS_ERRORS)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
