# The Wine harness for tests of the Windows build. Include this file from any
# tests/<area>/CMakeLists.txt, link qp_wine_support, and register the test
# executable with qp_add_wine_tests(<target> [FILTER <gtest filter>]).
include_guard(GLOBAL)

set(QP_WINE_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(qp_wine_support STATIC ${QP_WINE_SUPPORT_DIR}/wineHarness.cpp)
target_include_directories(qp_wine_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(qp_wine_support PUBLIC qp_test_support qp_platform qp_deps GTest::gtest)
target_compile_definitions(qp_wine_support PUBLIC
  QP_WINDOWS_BUILD_DIR="${QUILLPOST_WINDOWS_BUILD_DIR}"
  QP_WINE_PREFIX="${CMAKE_BINARY_DIR}/wine-prefix"
  QP_WINE_WORK_DIR="${CMAKE_BINARY_DIR}/wine-work")

# Registers the tests of <target> (all, or those matching FILTER) with the
# label "wine", one at a time across the whole test run.
function(qp_add_wine_tests target)
  cmake_parse_arguments(ARG "" "FILTER" "" ${ARGN})
  if(NOT QUILLPOST_WINDOWS_BUILD_DIR)
    message(STATUS "QUILLPOST_WINDOWS_BUILD_DIR not set: Wine tests of ${target} not registered")
    return()
  endif()
  set(filter_args)
  if(ARG_FILTER)
    set(filter_args TEST_FILTER ${ARG_FILTER})
  endif()
  gtest_discover_tests(${target} ${filter_args} DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS wine RESOURCE_LOCK wine TIMEOUT 400)
endfunction()
