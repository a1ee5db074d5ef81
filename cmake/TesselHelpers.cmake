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
