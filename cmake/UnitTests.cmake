# unit_add_tests(NAME LIBS...): one GoogleTest executable from every
# tests/*_test.cpp of the calling folder, registered with CTest.
function(unit_add_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT sources)
    message(FATAL_ERROR "${name}: no tests/*_test.cpp in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    UNIT_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    UNIT_TEST_OUTPUT="${CMAKE_BINARY_DIR}/test-output")
  if(UNIT_FUZZ)
    return()  # the fuzz build runs no tests; the target only keeps references valid
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# unit_add_benchmark(NAME SOURCES... LIBS libs...): a Google Benchmark driver,
# built with the project (when UNIT_BENCHMARKS is on) but never run by the tests.
function(unit_add_benchmark name)
  if(NOT UNIT_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# unit_run_alone(NAME REGEX): the tests of executable NAME whose names match
# REGEX run with nothing else beside them. They watch the simulated board's
# video in real time (the unit tunes itself on what the board's frames show),
# and a board starved by a full parallel run, more so in the sanitizer build,
# delivers frames too late for the tuning's time limits.
function(unit_run_alone name regex)
  if(UNIT_FUZZ)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_alone.cmake)
  # The discovered tests file names each test in add_test([=[NAME]=] ...);
  # brackets would split CMake lists, so the names are cut out as {NAME}.
  file(WRITE ${script}
    "file(READ \"${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake\" text)\n"
    "string(REPLACE \"add_test([=[\" \"{\" text \"\${text}\")\n"
    "string(REPLACE \"]=]\" \"}\" text \"\${text}\")\n"
    "string(REGEX MATCHALL \"{[^}]+}\" found \"\${text}\")\n"
    "foreach(item IN LISTS found)\n"
    "  string(REGEX REPLACE \"^{(.*)}$\" \"\\\\1\" test \"\${item}\")\n"
    "  if(test MATCHES \"${regex}\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
