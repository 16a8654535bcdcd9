# Plug-ins and the stand-in host's binary share one output folder, so that
# tshost finds the .x32 files next to itself.
set(TS_PLUGIN_DIR ${CMAKE_BINARY_DIR}/bin)

# ts_plugin(<Class> [extra libraries...]): plugins/<Class>/*.cpp with the glue
# and the library linked statically (each archive gives only what the
# plug-in uses), as <Class>.x32 exporting the five entry
# points and nothing else.
function(ts_plugin name)
  ts_plugin_from(${name} ${CMAKE_SOURCE_DIR}/plugins/${name} ${TS_PLUGIN_DIR})
  set_property(GLOBAL APPEND PROPERTY TS_PLUGINS ${name})
endfunction()

# ts_plugin_from(<Class> <source folder> <output folder>): the same for a
# plug-in kept elsewhere (the tests' probe plug-in).
function(ts_plugin_from name dir outdir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} MODULE ${srcs})
  target_link_libraries(${name} PRIVATE ts_glue ${TS_LAYER_LIBS} ${ARGN})
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  # The exports live in the glue archive: pull them in, then keep every other
  # symbol local so that two plug-ins in one process never bind to each
  # other's copy of the library.
  target_link_options(${name} PRIVATE
    -Wl,-u,DllGetClassForm -Wl,-u,DllGetClassInfo -Wl,-u,DllGetInterface
    -Wl,-u,DllGetClassObject -Wl,-u,DllCanUnloadNow
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin-exports.map)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".x32"
                        LIBRARY_OUTPUT_DIRECTORY ${outdir})
endfunction()
