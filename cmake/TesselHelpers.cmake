# Warnings for our own targets (generated code is compiled with -w by the
# codec that generates it).
function(tessel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
  if(TESSEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tessel_add_test(NAME name SOURCES a_test.cc ... LIBS lib ...)
# One GoogleTest executable whose cases ctest runs one by one. The tests
# find ../shared through TESSEL_SHARED_DIR and the source tree through
# TESSEL_SOURCE_DIR.
function(tessel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tessel_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    TESSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSEL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    TESSEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
    "TESSEL_BINARY_DIR=${PROJECT_BINARY_DIR};TESSEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tessel_public_headers(COMPONENT name FILES a.h ...)
# Declares headers of the current folder as part of the installed package,
# for the component `name` (core, pb, fbs, avro). The folder names of the
# tree map to the installed layout: tessel/ -> <tessel/...>, types/ ->
# <tessel/types/...>, twt-<codec>/ -> <tessel/<codec>/...>. A relative file
# is taken from the current source folder; an absolute one (a generated
# header) needs INCLUDE_AS, the name the tree includes it by.
function(tessel_public_headers)
  cmake_parse_arguments(H "" "COMPONENT;INCLUDE_AS" "FILES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(f IN LISTS H_FILES)
    if(IS_ABSOLUTE ${f})
      set(path ${f})
      set(tree_name ${H_INCLUDE_AS})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      set(tree_name ${folder}/${f})
    endif()
    if(tree_name MATCHES "^types/(.*)$")
      set(installed tessel/types/${CMAKE_MATCH_1})
    elseif(tree_name MATCHES "^tessel/(.*)$")
      set(installed tessel/${CMAKE_MATCH_1})
    elseif(tree_name MATCHES "^twt-([a-z]+)/(.*)$")
      set(installed tessel/${CMAKE_MATCH_1}/${CMAKE_MATCH_2})
    else()
      message(FATAL_ERROR "no installed name for header ${tree_name}")
    endif()
    set_property(GLOBAL APPEND PROPERTY TESSEL_PUBLIC_HEADERS "${tree_name}|${installed}|${path}|${H_COMPONENT}")
  endforeach()
endfunction()

# tessel_package_component(NAME pb TARGET tessel_pb
#   FIND "<cmake code>" FOUND <variable> PKGCONFIG "<modules>" LIBS "<flags>")
# A codec as a component of the installed package: find_package(tessel
# COMPONENTS pb) runs FIND (the code that finds the codec's own
# dependencies, which sets FOUND) and loads the codec's target; tessel-pb.pc
# requires PKGCONFIG and links LIBS.
function(tessel_package_component)
  cmake_parse_arguments(C "" "NAME;TARGET;FIND;FOUND;PKGCONFIG;LIBS" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TESSEL_COMPONENTS ${C_NAME})
  foreach(key TARGET FIND FOUND PKGCONFIG LIBS)
    set_property(GLOBAL PROPERTY TESSEL_COMPONENT_${C_NAME}_${key} "${C_${key}}")
  endforeach()
endfunction()
