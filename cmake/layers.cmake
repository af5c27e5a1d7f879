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
  if(BRINDLE_UNITY)
    # Batches of eight files: the headers they share (JSON above all) are
    # compiled, and their templates instantiated, once per batch, while a
    # library still gives the build several units to run side by side. Each
    # file becomes an included file there, where GCC warns about types with
    # internal linkage inside a file's own classes; those are meant.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  add_dependencies(${target} brindle_layers_kept)
endfunction()

# Before anything compiles: every include points down (tools/check-layers).
file(GLOB_RECURSE brindle_all_sources CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/*.h" "${CMAKE_SOURCE_DIR}/src/*.cpp")
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/layers-kept.stamp"
  COMMAND sh "${CMAKE_SOURCE_DIR}/tools/check-layers" "${CMAKE_SOURCE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/layers-kept.stamp"
  DEPENDS ${brindle_all_sources} "${CMAKE_SOURCE_DIR}/tools/check-layers"
  COMMENT "Checking that includes point down the layers"
  VERBATIM)
add_custom_target(brindle_layers_kept DEPENDS "${CMAKE_BINARY_DIR}/layers-kept.stamp")
