# cmake -P run.cmake: install the tessel build into a fresh prefix, then
# build and run against that prefix only: the consumer project, and the
# examples once with CMake and once with pkg-config.
set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  cmake_parse_arguments(R "" "INPUT;OUTPUT" "" ${ARGN})
  set(io "")
  if(R_INPUT)
    list(APPEND io INPUT_FILE ${R_INPUT})
  endif()
  if(R_OUTPUT)
    list(APPEND io OUTPUT_FILE ${R_OUTPUT})
  else()
    list(APPEND io OUTPUT_VARIABLE out)
  endif()
  execute_process(COMMAND ${R_UNPARSED_ARGUMENTS} ${io} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${R_UNPARSED_ARGUMENTS}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file_has file what)
  file(READ ${file} text)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} lacks \"${what}\":\n${text}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${TESSEL_BUILD_DIR} --prefix ${prefix})

set(configure_args -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${build} ${configure_args})
run(${CMAKE_COMMAND} --build ${build})
run(${build}/consumer)

# The examples, built by CMake and by hand with pkg-config's flags, each
# run over the sample feed and registry.
set(examples ${CONSUMER_SOURCE_DIR}/../../examples)
run(${CMAKE_COMMAND} -S ${examples} -B ${WORK_DIR}/examples-cmake ${configure_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples-cmake)

find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc_file ${prefix}/tessel.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
file(MAKE_DIRECTORY ${WORK_DIR}/examples-pkgconfig)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
foreach(example hashes:tessel html:tessel convert:tessel-pb)
  string(REPLACE ":" ";" example ${example})
  list(GET example 0 name)
  list(GET example 1 module)
  run(${PKG_CONFIG} --cflags --libs ${module})
  separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
  run(${CXX} -std=c++20 -Wall -Wextra -Werror ${cxx_flags} ${examples}/${name}.cc -o ${WORK_DIR}/examples-pkgconfig/${name}
      ${linker_flags} ${pc_flags})
endforeach()

foreach(how cmake pkgconfig)
  set(bin ${WORK_DIR}/examples-${how})
  set(out ${WORK_DIR}/${how})
  run(${bin}/hashes https://alice.example/twtxt.txt INPUT ${examples}/twtxt.txt OUTPUT ${out}.hashes)
  expect_file_has(${out}.hashes "\t@bob https://bob.example/twtxt.txt\t#garden\n")
  run(${bin}/html https://alice.example/twtxt.txt INPUT ${examples}/twtxt.txt OUTPUT ${out}.html)
  expect_file_has(${out}.html "<a href=\"https://bob.example/twtxt.txt\">@bob</a>")
  expect_file_has(${out}.html "&lt;b&gt;no markup&lt;/b&gt;")
  run(${bin}/convert to-pb INPUT ${examples}/registry.txt OUTPUT ${out}.pb)
  run(${bin}/convert from-pb INPUT ${out}.pb OUTPUT ${out}.txt)
  file(READ ${examples}/registry.txt want)
  file(READ ${out}.txt got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "examples/registry.txt through pb and back (${how}) differs:\n${got}")
  endif()
endforeach()
