# The build rule of plug-in modules.
#
# A module sees the runtime only through the public headers and the native-interface
# table, so it is compiled with include/, platform/, modules/common/ and its own folder
# as its only include paths (never the project root: a runtime header does not resolve),
# linked with -Wl,--no-undefined (a call that bypasses the table does not link) and
# exports nothing but its entry point.

# The platform layer as a module links it: an archive without the library's include
# paths, so that linking it gives a module no way to the project root.
add_library(kvplatform_modlink STATIC $<TARGET_OBJECTS:kvplatform_obj>)
target_link_libraries(kvplatform_modlink INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

# Every module of build/dso; kavri_modules builds them all (test modules stay out).
add_custom_target(kavri_modules)

# kavri_module_includes(TARGET [DIR...]): the include paths a module's code may use.
function(kavri_module_includes target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform
    ${PROJECT_SOURCE_DIR}/modules/common ${ARGN})
endfunction()

# kavri_module(NAME [DSO file] [OUTPUT dir] [SOURCES file...] [LIBS lib...] [DEFINES def...]
#              [EXPORTS name...])
#
# Builds modules/NAME/*.cpp (or SOURCES) into OUTPUT/DSO: by default build/dso/kvNAME.dso.
# The module's entry point is the file's stem plus "_init" (kvNAME_init, zlib_init) and is
# its only exported name. LIBS are the module's outside libraries: targets (found with
# REQUIRED by the caller) or library names, which must be installed. DEFINES are its
# compile definitions; EXPORTS further names a test module lets its tests look up.
# Targets: kvmod_NAME, the module, and kvmod_NAME_obj, its objects, which unit tests,
# benchmarks and fuzz targets link with kvmodcommon_obj.
function(kavri_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "DSO;OUTPUT" "SOURCES;LIBS;DEFINES;EXPORTS")
  if(NOT M_DSO)
    set(M_DSO kv${name}.dso)
  endif()
  if(NOT M_OUTPUT)
    set(M_OUTPUT ${KAVRI_DSO_DIR})
  endif()
  if(M_SOURCES)
    list(GET M_SOURCES 0 first)
    get_filename_component(folder ${first} DIRECTORY)
  else()
    set(folder ${PROJECT_SOURCE_DIR}/modules/${name})
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
  endif()
  # An outside library given by name must be installed: a missing one fails the
  # configure rather than dropping the module (scripts/setup installs them).
  set(libs)
  foreach(lib IN LISTS M_LIBS)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    else()
      find_library(KAVRI_LIB_${lib} ${lib} REQUIRED)
      list(APPEND libs ${KAVRI_LIB_${lib}})
    endif()
  endforeach()
  set(M_LIBS ${libs})
  get_filename_component(stem ${M_DSO} NAME_WE)
  set(target kvmod_${name})

  add_library(${target}_obj OBJECT ${M_SOURCES})
  kavri_module_includes(${target}_obj ${folder})
  target_compile_definitions(${target}_obj PRIVATE ${M_DEFINES})
  target_link_libraries(${target}_obj PUBLIC ${M_LIBS})

  # Only the entry point leaves the module: hidden visibility for the module's own code,
  # a version script for what the archives (platform layer, modules/common) bring in.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  list(PREPEND M_EXPORTS ${stem}_init)
  list(JOIN M_EXPORTS "; " exported)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: ${exported};\n  local: *;\n};\n")
  add_library(${target} MODULE $<TARGET_OBJECTS:${target}_obj>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} PREFIX "" SUFFIX ".dso"
    LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT} LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--version-script=${script})
  target_link_libraries(${target} PRIVATE kvmodcommon kvnls ${M_LIBS})
  if(M_OUTPUT STREQUAL KAVRI_DSO_DIR)
    add_dependencies(kavri_modules ${target})
  endif()
endfunction()
