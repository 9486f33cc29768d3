# Run by CTest when it starts (a TEST_INCLUDE_FILES script written by
# unit_add_tests): asks one GoogleTest program for its tests and registers
# them. Set by the caller:
#   unit_exe    the test program
#   unit_name   its target name (names a registration failure)
#   unit_dir    the working directory of its tests
#   unit_group  suites whose name matches run as one entry "Suite.*", one
#               process for the whole suite (they share what their
#               SetUpTestSuite starts, such as a sandboxed unit)
#   unit_alone  entries whose name matches run with nothing beside them
#   unit_skip   entries whose name matches are not registered in this build
#   unit_heavy  entries whose name matches count as two tests against CTest's
#               parallel level (PROCESSORS 2)
# An empty regex matches nothing. GoogleTest's disabled tests (DISABLED_ in
# the suite's or the test's name) are never registered: they are helpers a
# test runs in a child process of its own.
if(NOT EXISTS "${unit_exe}")
  add_test("${unit_name}_NOT_BUILT" "${unit_name}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${unit_exe}" --gtest_list_tests
  WORKING_DIRECTORY "${unit_dir}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(WARNING "${unit_exe} --gtest_list_tests failed (${listed}): ${listing_errors}")
  add_test("${unit_name}_NOT_LISTED" "${unit_exe}" --gtest_list_tests)
  return()
endif()

function(unit_matches out regex text)
  set(hit FALSE)
  if(NOT regex STREQUAL "" AND text MATCHES "${regex}")
    set(hit TRUE)
  endif()
  set(${out} ${hit} PARENT_SCOPE)
endfunction()

# A test the way CTest runs it: a skip inside is a skipped test. No entry has
# a COST of its own: CTest starts the entries that took longest in earlier runs
# first (a fresh tree's record is tools/test-costs.txt, see ./unit), and it
# reads that record only for entries whose COST is 0. A suite run as one
# entry, among the longest, would otherwise come after every test that took
# longer than its COST, at the end of the run.
function(unit_register name filter timeout)
  unit_matches(skipped "${unit_skip}" "${name}")
  if(skipped)
    return()
  endif()
  add_test("${name}" "${unit_exe}" "--gtest_filter=${filter}")
  set(props WORKING_DIRECTORY "${unit_dir}" TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  unit_matches(alone "${unit_alone}" "${name}")
  if(alone)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  unit_matches(heavy "${unit_heavy}" "${name}")
  if(heavy)
    list(APPEND props PROCESSORS 2)
  endif()
  set_tests_properties("${name}" PROPERTIES ${props})
endfunction()

# The listing: "Suite." lines, each followed by "  Test" lines; parameterised
# ones read "Inst/Suite." and "  Test/0  # GetParam() = ...".
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(grouped FALSE)
set(kept 0)
set(left_out "")
# One entry for a whole grouped suite, less its tests this build leaves out;
# its time limit grows with its tests.
macro(unit_close_suite)
  if(grouped AND kept GREATER 0)
    math(EXPR limit "300 + 120 * ${kept}")
    if(limit GREATER 1800)
      set(limit 1800)
    endif()
    set(filter "${suite}.*")
    if(NOT left_out STREQUAL "")
      string(REPLACE ";" ":" left_out "${left_out}")
      set(filter "${filter}:-${left_out}")
    endif()
    unit_register("${suite}.*" "${filter}" ${limit})
  endif()
  set(kept 0)
  set(left_out "")
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.$")
    unit_close_suite()
    set(suite "${CMAKE_MATCH_1}")
    unit_matches(grouped "${unit_group}" "${suite}")
  elseif(line MATCHES "^  ([^ #]+)")
    set(test "${suite}.${CMAKE_MATCH_1}")
    if(test MATCHES "(^|/|[.])DISABLED_")
      continue()
    endif()
    if(NOT grouped)
      unit_register("${test}" "${test}" 300)
    else()
      unit_matches(skipped "${unit_skip}" "${test}")
      if(skipped)
        list(APPEND left_out "${test}")
      else()
        math(EXPR kept "${kept} + 1")
      endif()
    endif()
  endif()
endforeach()
unit_close_suite()
