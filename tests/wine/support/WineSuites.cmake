# Writes OUT: one ctest test per gtest suite of EXE (those matching FILTER),
# running the suite's tests in one process, TIMEOUT_EACH seconds per test.
# Run by qp_add_wine_tests after each build of EXE.
set(list_args --gtest_list_tests)
if(FILTER)
  list(APPEND list_args --gtest_filter=${FILTER})
endif()
execute_process(COMMAND ${EXE} ${list_args} OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 30)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(text "")
get_filename_component(dir ${EXE} DIRECTORY)
foreach(suite IN LISTS suites)
  math(EXPR timeout "${count_${suite}} * ${TIMEOUT_EACH}")
  string(APPEND text
    "add_test([=[${suite}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES LABELS wine RESOURCE_GROUPS wine:1 TIMEOUT ${timeout}"
    " WORKING_DIRECTORY [==[${dir}]==])\n")
endforeach()
file(WRITE ${OUT} "${text}")
