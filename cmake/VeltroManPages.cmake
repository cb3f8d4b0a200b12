# The manual pages of veltroruvevuri and veltro-client, made from their own
# --help (and, for veltro-client, each command's) with help2man, so that the
# help stays their one source. Without help2man (or when cross-compiling) no
# page is made, with a line that says so.
find_program(VELTRO_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING OR NOT VELTRO_HELP2MAN)
  message(STATUS "veltro: no manual pages (help2man not found, or cross-compiling)")
  return()
endif()
set(_man_dir ${PROJECT_BINARY_DIR}/generated/man)
# Ninja makes an output's folder by itself, the Makefile generators do not.
file(MAKE_DIRECTORY ${_man_dir})
set(_pages)
foreach(program veltroruvevuri veltro-client)
  set(page ${_man_dir}/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/manpage.sh ${VELTRO_HELP2MAN} $<TARGET_FILE:${program}> ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/manpage.sh
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND _pages ${page})
endforeach()
add_custom_target(veltro_man_pages ALL DEPENDS ${_pages})
install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
