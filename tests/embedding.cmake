# Programs that embed the library: the tessel-feed tool run as a process,
# and a consumer project built against the installed CMake package.

tessel_add_test(NAME feed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/feed/feed_test.cc LIBS tessel)
target_link_libraries(feed_test PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(feed_test PRIVATE TESSEL_FEED_BIN="$<TARGET_FILE:tessel-feed>")
add_dependencies(feed_test tessel-feed)

# Installs this build into a prefix of its own, then configures, builds and
# runs tests/consumer against it with the same compiler and flags (an ASan
# build's libraries need the sanitiser runtime in the consumer too).
add_test(NAME Consumer.InstalledPackage
  COMMAND ${CMAKE_COMMAND}
    -DTESSEL_BUILD_DIR=${PROJECT_BINARY_DIR}
    -DCONSUMER_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer
    -DGENERATOR=${CMAKE_GENERATOR}
    -DCXX=${CMAKE_CXX_COMPILER}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
    "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    -P ${CMAKE_CURRENT_LIST_DIR}/consumer/run.cmake)
set_tests_properties(Consumer.InstalledPackage PROPERTIES TIMEOUT 600)
