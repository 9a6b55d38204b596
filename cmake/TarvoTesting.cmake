# tarvo_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
# One GoogleTest binary whose cases CTest runs one by one (so they run in parallel).
function(tarvo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "TARVO_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tarvo_add_folder_tests(LIBS lib1 lib2)
# Every *_test.cpp of the calling folder becomes one test binary named after the file.
function(tarvo_add_folder_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source IN LISTS test_sources)
    get_filename_component(name ${source} NAME_WE)
    tarvo_add_test(${name} SOURCES ${source} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
