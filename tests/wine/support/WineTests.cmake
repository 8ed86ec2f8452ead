# The Wine harness for tests of the Windows build. Include this file from any
# tests/<area>/CMakeLists.txt, link qp_wine_support, and register the test
# executable with qp_add_wine_tests(<target> [FILTER <gtest filter>] [PER_TEST]).
include_guard(GLOBAL)

set(QP_WINE_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(qp_wine_support STATIC ${QP_WINE_SUPPORT_DIR}/wineHarness.cpp)
target_include_directories(qp_wine_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(qp_wine_support PUBLIC qp_test_support qp_platform qp_deps GTest::gtest)
target_compile_definitions(qp_wine_support PUBLIC
  QP_WINDOWS_BUILD_DIR="${QUILLPOST_WINDOWS_BUILD_DIR}"
  QP_WINE_PREFIX="${CMAKE_BINARY_DIR}/wine-prefix"
  QP_WINE_WORK_DIR="${CMAKE_BINARY_DIR}/wine-work")

# Wine desktops the test run has (QP_WINE_DESKTOPS, 2 by default): each Wine
# test takes one of them whole (RESOURCE_GROUPS wine:1), so that many Wine
# tests run side by side, each on its own X server, wineserver and prefix.
set(QP_WINE_DESKTOPS 2 CACHE STRING "Wine desktops the tests run on side by side")
set(_desktops)
math(EXPR _last "${QP_WINE_DESKTOPS} - 1")
foreach(i RANGE ${_last})
  list(APPEND _desktops "{\"id\":\"${i}\",\"slots\":1}")
endforeach()
list(JOIN _desktops "," _desktops)
file(WRITE ${CMAKE_BINARY_DIR}/ctest-resources.json
  "{\"version\":{\"major\":1,\"minor\":0},\"local\":[{\"wine\":[${_desktops}]}]}\n")
# ctest takes this file from the build's test files; one named on ctest's
# command line replaces it.
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/ctest-resources.json)

# Registers the tests of <target> (all, or those matching FILTER) with the
# label "wine", each holding one of the Wine desktops. Each gtest suite is
# one ctest test that runs the suite's tests in one process, so they share
# one Wine desktop (see wineHarness.h) and pay its start once; its TIMEOUT is
# the sum of its tests'. PER_TEST registers one ctest test per gtest test,
# each with a desktop of its own, for tests that need a fresh one.
function(qp_add_wine_tests target)
  cmake_parse_arguments(ARG "PER_TEST" "FILTER" "" ${ARGN})
  set(each_timeout 400)  # seconds a test
  if(NOT QUILLPOST_WINDOWS_BUILD_DIR)
    message(STATUS "QUILLPOST_WINDOWS_BUILD_DIR not set: Wine tests of ${target} not registered")
    return()
  endif()
  if(ARG_PER_TEST)
    set(filter_args)
    if(ARG_FILTER)
      set(filter_args TEST_FILTER ${ARG_FILTER})
    endif()
    gtest_discover_tests(${target} ${filter_args} DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS wine RESOURCE_GROUPS wine:1 TIMEOUT ${each_timeout})
    return()
  endif()
  # The suites are listed by the built program, as gtest_discover_tests does.
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_wine_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D "FILTER=${ARG_FILTER}" -D OUT=${suites_file}
      -D TIMEOUT_EACH=${each_timeout} -P ${CMAKE_SOURCE_DIR}/tests/wine/support/WineSuites.cmake
    BYPRODUCTS ${suites_file} VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_wine_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${suites_file}\")\n  include(\"${suites_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
