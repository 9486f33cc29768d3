# unit_add_tests(NAME LIBS...): one GoogleTest executable from every
# *_test.cpp under tests/ of the calling folder (subfolders included),
# registered with CTest: each test an entry of its own, unless
# unit_suite_per_process, unit_run_alone or unit_not_sanitized below say
# otherwise (unit_heavy: what an entry counts as against the parallel level).
# CTest asks the program for its tests when it starts
# (cmake/register_tests.cmake).
function(unit_add_tests name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT sources)
    message(FATAL_ERROR "${name}: no *_test.cpp under ${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    UNIT_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    UNIT_TEST_OUTPUT="${CMAKE_BINARY_DIR}/test-output")
  unit_test_compile_options(${name})
  unit_register_tests(${name})
endfunction()

# unit_test_compile_options(NAME): what every test program's own sources
# compile with.
# - GoogleTest and GoogleMock come precompiled, once for all test programs (a
#   header of their size takes as long to precompile as a few test files take
#   to compile, and most programs have only a few).
# - The test files compile in batches of eight, each batch one translation
#   unit (a unity build): loading the precompiled header and generating the
#   same GoogleTest and library templates once per batch instead of once per
#   file takes a quarter of the compiler's time. The anonymous namespaces of a
#   batch's files are one: a test file whose own names (W, START_SECONDS,
#   Viewer ...) would clash with another's keeps them in a namespace named
#   after the file.
# - The plain build's -O2 is for the firmware: test code compiles at -O1 and
#   still runs the libraries it tests at -O2. In the sanitizer build the
#   libraries are what the sanitizers watch, at -O1; test code, which mostly
#   drives them and waits, compiles at -O0 there, which takes a third less of
#   that build's time.
if(UNIT_SANITIZE)
  set(unit_test_opt -O0)
else()
  set(unit_test_opt -O1)
endif()
function(unit_test_compile_options name)
  if(NOT TARGET unit_test_pch)
    # A program, as the test programs are: a precompiled header is only
    # taken by files compiled with the same code model (-fPIE, not -fPIC).
    file(WRITE ${CMAKE_BINARY_DIR}/unit_test_pch.cpp "int main() { return 0; }\n")
    add_executable(unit_test_pch ${unit_only_needed} ${CMAKE_BINARY_DIR}/unit_test_pch.cpp)
    target_link_libraries(unit_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(unit_test_pch PRIVATE ${unit_test_opt})
    target_precompile_headers(unit_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_compile_options(${name} PRIVATE ${unit_test_opt})
  target_precompile_headers(${name} REUSE_FROM unit_test_pch)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # GCC warns of a class whose base lives in an anonymous namespace of a
  # header; included in a batch, every test file looks like a header to it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# unit_register_tests(NAME): registers the GoogleTest program NAME's tests.
function(unit_register_tests name)
  if(UNIT_FUZZ)
    return()  # the fuzz build runs no tests; the target only keeps references valid
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"set(unit_exe [==[$<TARGET_FILE:${name}>]==])
set(unit_name ${name})
set(unit_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(unit_group [==[$<TARGET_PROPERTY:${name},UNIT_GROUP>]==])
set(unit_alone [==[$<TARGET_PROPERTY:${name},UNIT_ALONE>]==])
set(unit_skip [==[$<TARGET_PROPERTY:${name},UNIT_SKIP>]==])
set(unit_heavy [==[$<TARGET_PROPERTY:${name},UNIT_HEAVY>]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/register_tests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Adds REGEX to the alternatives of the test program NAME's property PROP.
function(unit_add_regex name prop regex)
  get_target_property(old ${name} ${prop})
  if(old)
    set_target_properties(${name} PROPERTIES ${prop} "${old}|${regex}")
  else()
    set_target_properties(${name} PROPERTIES ${prop} "${regex}")
  endif()
endfunction()

# unit_suite_per_process(NAME REGEX): the suites of NAME whose names match
# REGEX run as one CTest entry each ("Suite.*", one process), so that what
# their SetUpTestSuite starts (a sandboxed unit, a board) is started once
# for the suite rather than once per test. Their tests must not depend on
# each other's order.
function(unit_suite_per_process name regex)
  unit_add_regex(${name} UNIT_GROUP "${regex}")
endfunction()

# unit_not_sanitized(NAME REGEX): the entries of NAME matching REGEX do not
# run in the sanitizer build: their time goes into outside peers (browsers,
# viewers under Xvfb, virtual machines) while the unit's own paths they take
# are covered there by in-process tests.
function(unit_not_sanitized name regex)
  if(UNIT_SANITIZE)
    unit_add_regex(${name} UNIT_SKIP "${regex}")
  endif()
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

# unit_run_alone(NAME REGEX): the entries of NAME whose names match REGEX run
# with nothing else beside them. They watch the simulated board's video in
# real time (the unit tunes itself on what the board's frames show), and a
# board starved by a full parallel run delivers frames too late for the
# tuning's time limits.
function(unit_run_alone name regex)
  unit_add_regex(${name} UNIT_ALONE "${regex}")
endfunction()

# unit_heavy(NAME REGEX): the entries of NAME whose names match REGEX start a
# whole sandboxed unit, a browser or a virtual machine. `./unit test` runs two
# tests per core, because most tests spend their time waiting on the
# simulated board's real-time devices; each of these counts as two of them,
# so that they still run at most one per core and their start-up deadlines
# hold on a busy machine, while lighter tests fill the time they leave idle.
function(unit_heavy name regex)
  unit_add_regex(${name} UNIT_HEAVY "${regex}")
endfunction()

# unit_compile_alone(FILES...): these sources of the calling folder compile
# as translation units of their own, outside the unity batches (see the
# top-level CMakeLists.txt): private names of theirs would clash with those
# of another file of the same library.
function(unit_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
