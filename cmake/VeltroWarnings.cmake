# Warnings are errors for every target of the project.
add_library(veltro_warnings INTERFACE)
target_compile_options(veltro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Werror)

function(veltro_target name)
  target_link_libraries(${name} PRIVATE veltro_warnings)
endfunction()
