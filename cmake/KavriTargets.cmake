# Helpers shared by the folders' build files.
#
# Each library is built from an OBJECT library of its folder's sources, so that the
# unit tests can link the same objects and reach internal (hidden) functions.

# kavri_object_library(NAME DIR...): object library of every .cpp/.c directly in DIRs.
function(kavri_object_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
endfunction()

# kavri_export_map(TARGET MAP): links the shared library TARGET with the linker version
# script MAP, which lists the only names it exports.
function(kavri_export_map target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
