# The libFuzzer flags, in one place (VELTRO_BUILD_FUZZ, clang: the "fuzz"
# preset).
#
# veltro_fuzz_coverage(target [SOURCES file...]): the target's code (or only
# the named sources of it) reports coverage to libFuzzer; the fuzzer's own
# main is linked into the fuzz targets only. Does nothing in other builds.
function(veltro_fuzz_coverage target)
  if(NOT VELTRO_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES" ${ARGN})
  if(F_SOURCES)
    set_source_files_properties(${F_SOURCES} PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  else()
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# veltro_fuzz_target(name SOURCES file... [LIBS lib...]): one fuzz target,
# an executable with libFuzzer's main.
function(veltro_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  veltro_target(${name})
endfunction()
