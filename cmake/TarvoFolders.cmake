# tarvo_add_platform_library(NAME LIBS lib1 lib2)
# The library of one platform facility: every .cpp of the calling folder. A facility with
# no sources yet is an interface library, so that its dependents link already.
function(tarvo_add_platform_library name)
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

# tarvo_add_core_sources()
# The system's folders (common, hqm, playback, talkback, control, module, resources) call
# one another both ways, so they form one library, tarvo_core; each folder adds its .cpp
# files to it.
function(tarvo_add_core_sources)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(tarvo_core PRIVATE ${sources})
endfunction()
