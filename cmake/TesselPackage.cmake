# Installs the library as a CMake package: find_package(tessel CONFIG)
# gives tessel::tessel and one target per codec that was built.
include(CMakePackageConfigHelpers)

set(TESSEL_EXPORTED tessel_types tessel)
foreach(codec pb fbs avro)
  if(TARGET tessel_${codec})
    list(APPEND TESSEL_EXPORTED tessel_${codec})
  endif()
endforeach()

install(TARGETS ${TESSEL_EXPORTED} EXPORT tesselTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessel)
# Each codec folder installs its own public headers (the folders also hold
# internal ones); see their CMakeLists.txt.
foreach(dir types tessel)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${dir}")
    install(DIRECTORY ${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessel
      FILES_MATCHING PATTERN "*.h" PATTERN "*_test*" EXCLUDE)
  endif()
endforeach()
install(EXPORT tesselTargets NAMESPACE tessel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tessel)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tesselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tesselConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tessel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tesselConfig.cmake ${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tessel)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessel)
