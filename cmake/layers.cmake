# brindle_layer(<target> <dir>...): a static library from every .cpp in the given
# folders (no recursion, so a backend folder stays out of its parent's library).
# New files are picked up without editing this file.
function(brindle_layer target)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    set(stub "${CMAKE_BINARY_DIR}/empty/${target}.cpp")
    file(WRITE "${stub}" "// ${target} has no sources yet.\n")
    set(sources "${stub}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
endfunction()
