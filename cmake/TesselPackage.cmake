# Installs the library as a package: headers under include/tessel/, one
# CMake export set per component (the core library, and each codec that was
# built), the config that loads only the components asked for, and one
# pkg-config file per component.
include(CMakePackageConfigHelpers)

set(TESSEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessel)
set(TESSEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- headers ----
# The tree includes its headers by folder ("types/io.h", "twt-pb/helper.h");
# a consumer includes the installed copies as <tessel/types/io.h>,
# <tessel/pb/helper.h>. At build time each public header is copied into the
# build tree with its project includes rewritten to the installed names
# (TesselStageHeader.cmake), and that copy is installed. A public header
# that includes a header which is not public fails the build.
get_property(tessel_headers GLOBAL PROPERTY TESSEL_PUBLIC_HEADERS)
set(TESSEL_HEADER_STAGE ${PROJECT_BINARY_DIR}/installed-include)
set(tessel_header_map ${PROJECT_BINARY_DIR}/installed-headers.txt)
set(map_text "")
foreach(entry IN LISTS tessel_headers)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 tree_name)
  list(GET fields 1 installed)
  string(APPEND map_text "${tree_name} ${installed}\n")
endforeach()
file(CONFIGURE OUTPUT ${tessel_header_map} CONTENT "${map_text}" @ONLY)

set(tessel_staged "")
foreach(entry IN LISTS tessel_headers)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 tree_name)
  list(GET fields 1 installed)
  list(GET fields 2 path)
  set(staged ${TESSEL_HEADER_STAGE}/${installed})
  add_custom_command(OUTPUT ${staged}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${path} -DOUTPUT=${staged} -DMAP=${tessel_header_map}
            -DNAME=${tree_name} -P ${PROJECT_SOURCE_DIR}/cmake/TesselStageHeader.cmake
    DEPENDS ${path} ${tessel_header_map} ${PROJECT_SOURCE_DIR}/cmake/TesselStageHeader.cmake
    COMMENT "Installed copy of ${tree_name}"
    VERBATIM)
  list(APPEND tessel_staged ${staged})
  get_filename_component(dir ${installed} DIRECTORY)
  install(FILES ${staged} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
add_custom_target(tessel_installed_headers ALL DEPENDS ${tessel_staged})

# ---- schemas ----
foreach(schema twt-pb/tessel.proto twt-fbs/tessel.fbs)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${schema})
    install(FILES ${PROJECT_SOURCE_DIR}/${schema} DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel)
  endif()
endforeach()

# ---- CMake package ----
install(TARGETS tessel_types tessel EXPORT tesselTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tesselTargets NAMESPACE tessel:: DESTINATION ${TESSEL_CMAKE_DIR})

get_property(TESSEL_COMPONENTS GLOBAL PROPERTY TESSEL_COMPONENTS)
foreach(c IN LISTS TESSEL_COMPONENTS)
  foreach(key TARGET FIND FOUND PKGCONFIG LIBS)
    get_property(C_${key} GLOBAL PROPERTY TESSEL_COMPONENT_${c}_${key})
  endforeach()
  install(TARGETS ${C_TARGET} EXPORT tessel-${c}Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT tessel-${c}Targets NAMESPACE tessel:: DESTINATION ${TESSEL_CMAKE_DIR})
  set(COMPONENT ${c})
  set(COMPONENT_FIND "${C_FIND}")
  set(COMPONENT_FOUND ${C_FOUND})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tesselComponent.cmake.in
    ${PROJECT_BINARY_DIR}/tessel-${c}.cmake @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tessel-${c}.cmake DESTINATION ${TESSEL_CMAKE_DIR})
endforeach()

string(REPLACE ";" " " TESSEL_COMPONENT_NAMES "${TESSEL_COMPONENTS}")
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tesselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tesselConfig.cmake
  INSTALL_DESTINATION ${TESSEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tesselConfig.cmake ${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  DESTINATION ${TESSEL_CMAKE_DIR})

# ---- pkg-config ----
# The libraries are static archives, so everything they link is needed by
# every program that links them: the dependencies are in Requires and Libs,
# and `pkg-config --libs tessel-pb` alone links. The prefix is found from
# the file's own place, so the installed tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "the pkg-config files need CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH PC_UP /root/${TESSEL_PC_DIR} /root)
string(REGEX REPLACE "/$" "" PC_UP "${PC_UP}")
function(tessel_pkgconfig name description requires libs)
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${description}")
  set(PC_REQUIRES "${requires}")
  set(PC_LIBS "${libs}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tessel.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${TESSEL_PC_DIR})
endfunction()
tessel_pkgconfig(tessel "${PROJECT_DESCRIPTION}" "libutf8proc libsodium md4c md4c-html simdjson spdlog fmt"
  "-ltessel -ltessel_types -lboost_url -pthread")
foreach(c IN LISTS TESSEL_COMPONENTS)
  get_property(C_PKGCONFIG GLOBAL PROPERTY TESSEL_COMPONENT_${c}_PKGCONFIG)
  get_property(C_LIBS GLOBAL PROPERTY TESSEL_COMPONENT_${c}_LIBS)
  tessel_pkgconfig(tessel-${c} "The ${c} registry codec of tessel" "tessel = ${PROJECT_VERSION} ${C_PKGCONFIG}"
    "${C_LIBS}")
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessel)
