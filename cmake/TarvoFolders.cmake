# tarvo_add_folder_library(NAME LIBS lib1 lib2)
# The library of one folder: every .cpp of the calling folder. A folder with no sources yet
# is an interface library, so that its dependents link already.
# Platform facilities (platform/<f>) are the libraries tarvo_platform_<f>. The system's
# folders (common, hqm, playback, talkback, control, module, resources) are tarvo_<folder>;
# they depend one way: the control owns the engines and the HQM and talk-back links, and the
# links report to it through callables, so hqm/ and talkback/ never list control/.
# tarvo_core links all of the system's folders.
function(tarvo_add_folder_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()
