# What `cmake --install` puts in place, as C++ users expect it:
#   bin/tarvo, bin/tarvo-server                the command and the demo recording server
#   lib/libtarvo.so                            the control's module, when the build makes it;
#                                              otherwise the system's static libraries
#   include/tarvo/...                          the public headers and the headers they include,
#                                              their #include lines rewritten to "tarvo/..."
#   lib/pkgconfig/tarvo.pc                     pkg-config: Cflags and Libs of the library
#   lib/cmake/Tarvo/                           find_package(Tarvo) gives the target Tarvo::tarvo
#   share/bash-completion/completions/tarvo    bash completion of the tarvo command
#   share/man/man1/tarvo.1, tarvo-COMMAND.1    its man pages
#   (both generated at build time from the --help texts of the tarvo just built)
#
# A user includes "tarvo/tarvo.h"; the package puts only include/ on the include path. The
# public headers include some of the system's own ("platform/com/dispatch.h"); those are
# installed under include/tarvo/ and every #include line of an installed header names its
# file as "tarvo/platform/com/dispatch.h", so no folder of a generic name (common/,
# platform/, module/) reaches the host's include path.
# Included at the end of the root CMakeLists.txt, once every target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvo)

# The public headers (include/tarvo/*.h) and every header of the tree that they include,
# found by following their #include "..." lines. Each is written to `out_dir`/tarvo/ (the
# tree's include/tarvo/x.h as tarvo/x.h, common/y.h as tarvo/common/y.h) with its #include
# lines naming the written files ("tarvo/common/y.h"); `out` gets the written paths relative
# to `out_dir`, and `sources` the headers of the tree that they came from.
function(tarvo_public_headers out_dir out sources)
  file(GLOB pending RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include/tarvo/*.h)
  set(found "")
  set(written "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    list(APPEND found ${header})
    get_filename_component(folder ${header} DIRECTORY)
    file(READ ${PROJECT_SOURCE_DIR}/${header} text)
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      # Where the compiler finds it: beside the including file, then the tree's root, then
      # include/.
      foreach(candidate ${folder}/${name} ${name} include/${name})
        if(EXISTS ${PROJECT_SOURCE_DIR}/${candidate})
          cmake_path(NORMAL_PATH candidate)
          list(APPEND pending ${candidate})
          string(REGEX REPLACE "^include/tarvo/?" "" installed ${candidate})
          string(REPLACE "#include \"${name}\"" "#include \"tarvo/${installed}\"" text "${text}")
          break()
        endif()
      endforeach()
    endforeach()
    string(REGEX REPLACE "^include/tarvo/?" "" relative ${header})
    # Written only when changed, so that an unchanged header keeps its time stamp.
    get_filename_component(written_folder ${out_dir}/tarvo/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${written_folder})
    file(WRITE ${out_dir}/pending.h "${text}")
    file(COPY_FILE ${out_dir}/pending.h ${out_dir}/tarvo/${relative} ONLY_IF_DIFFERENT)
    list(APPEND written tarvo/${relative})
  endwhile()
  set(${out} ${written} PARENT_SCOPE)
  set(${sources} ${found} PARENT_SCOPE)
endfunction()

# Every target defined in `folder` and below it.
function(tarvo_targets_below folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    tarvo_targets_below(${subfolder} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The control's shared module: a shared library target whose file is libtarvo.so.
set(TARVO_SHARED_LIBRARY "")
tarvo_targets_below(${PROJECT_SOURCE_DIR} all_targets)
foreach(target IN LISTS all_targets)
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(type STREQUAL "SHARED_LIBRARY" AND (output_name STREQUAL "tarvo" OR target STREQUAL "tarvo"))
    set(TARVO_SHARED_LIBRARY ${target})
  endif()
endforeach()

set(TARVO_PC_SYSTEM_LIBS "-lpthread")
if(CMAKE_DL_LIBS)
  string(APPEND TARVO_PC_SYSTEM_LIBS " -l${CMAKE_DL_LIBS}")
endif()

# Tarvo::tarvo: what a user links, with the include path of the installed headers.
add_library(tarvo_package INTERFACE)
set_target_properties(tarvo_package PROPERTIES EXPORT_NAME tarvo)
target_include_directories(tarvo_package INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(TARVO_SHARED_LIBRARY)
  target_link_libraries(tarvo_package INTERFACE ${TARVO_SHARED_LIBRARY})
  set(TARVO_INSTALLED_LIBRARIES ${TARVO_SHARED_LIBRARY})
  set(TARVO_PC_REQUIRES "")
  set(TARVO_PC_REQUIRES_PRIVATE "libavcodec libavutil alsa")
  set(TARVO_PC_LIBS "-ltarvo")
  set(TARVO_PC_LIBS_PRIVATE "${TARVO_PC_SYSTEM_LIBS}")
  set(TARVO_CONFIG_STATIC OFF)
else()
  # No shared module in this build: the system's static libraries, linked in a group since
  # they call one another both ways, with the libraries they need.
  target_link_libraries(tarvo_package INTERFACE tarvo_core)
  set(TARVO_INSTALLED_LIBRARIES tarvo_core)
  set(static_names "")
  get_target_property(core_links tarvo_core INTERFACE_LINK_LIBRARIES)
  set(pending ${core_links})
  set(seen "")
  while(pending)
    list(POP_FRONT pending library)
    if(library IN_LIST seen OR NOT TARGET ${library} OR library MATCHES "::")
      continue()
    endif()
    list(APPEND seen ${library})
    list(APPEND TARVO_INSTALLED_LIBRARIES ${library})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND static_names "-l${library}")
    endif()
    get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
    if(links)
      string(REGEX REPLACE "\\$<LINK_ONLY:([^>]+)>" "\\1" links "${links}")
      list(APPEND pending ${links})
    endif()
  endwhile()
  list(JOIN static_names " " static_names)
  set(TARVO_PC_REQUIRES "libavcodec libavutil alsa")
  set(TARVO_PC_REQUIRES_PRIVATE "")
  set(TARVO_PC_LIBS "-Wl,--start-group ${static_names} -Wl,--end-group ${TARVO_PC_SYSTEM_LIBS}")
  set(TARVO_PC_LIBS_PRIVATE "")
  set(TARVO_CONFIG_STATIC ON)
endif()

install(TARGETS tarvo tarvo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The completion and the man pages, from the --help texts, so that they follow every change.
set(TARVO_COMMAND_DOCS ${PROJECT_BINARY_DIR}/command-docs)
add_custom_command(OUTPUT ${TARVO_COMMAND_DOCS}/completion/tarvo ${TARVO_COMMAND_DOCS}/man/tarvo.1
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/generate-command-docs.sh $<TARGET_FILE:tarvo>
          ${TARVO_COMMAND_DOCS}
  DEPENDS tarvo ${PROJECT_SOURCE_DIR}/scripts/generate-command-docs.sh
  COMMENT "Generating the bash completion and man pages of tarvo from its --help texts")
add_custom_target(tarvo_command_docs ALL
  DEPENDS ${TARVO_COMMAND_DOCS}/completion/tarvo ${TARVO_COMMAND_DOCS}/man/tarvo.1)
install(FILES ${TARVO_COMMAND_DOCS}/completion/tarvo
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(DIRECTORY ${TARVO_COMMAND_DOCS}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(TARGETS tarvo_package ${TARVO_INSTALLED_LIBRARIES}
  EXPORT TarvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT TarvoTargets NAMESPACE Tarvo:: DESTINATION ${TARVO_PACKAGE_DIR})

set(TARVO_HEADER_DIR ${PROJECT_BINARY_DIR}/public-headers)
tarvo_public_headers(${TARVO_HEADER_DIR} TARVO_PUBLIC_HEADERS TARVO_PUBLIC_HEADER_SOURCES)
foreach(header IN LISTS TARVO_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${TARVO_HEADER_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()
foreach(header IN LISTS TARVO_PUBLIC_HEADER_SOURCES)
  # A header that changes changes its copy or the list: configure again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
endforeach()

# pkg-config: the prefix is found from the file's own place, so the file stays right
# wherever `cmake --install --prefix` puts the tree.
file(RELATIVE_PATH TARVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TARVO_PC_TO_PREFIX "${TARVO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarvo.pc.in ${PROJECT_BINARY_DIR}/tarvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TarvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TarvoConfig.cmake
  INSTALL_DESTINATION ${TARVO_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarvoConfig.cmake ${PROJECT_BINARY_DIR}/TarvoConfigVersion.cmake
  DESTINATION ${TARVO_PACKAGE_DIR})
