# One target, qp_deps, carries the third-party headers and libraries.
#
# Linux: Debian's packages through their CMake configs.
# Windows: the same libraries are header-only there. They are reached through a
# build-local folder of links to their header folders, never through the
# host's whole /usr/include (which would mix glibc headers into a mingw build).
add_library(qp_deps INTERFACE)

if(WIN32)
  set(_winc "${CMAKE_BINARY_DIR}/third_party_include")
  file(MAKE_DIRECTORY "${_winc}")
  foreach(_dir boost nlohmann spdlog fmt stb)
    if(NOT EXISTS "/usr/include/${_dir}")
      message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/deps.sh")
    endif()
    file(CREATE_LINK "/usr/include/${_dir}" "${_winc}/${_dir}" SYMBOLIC)
  endforeach()
  target_include_directories(qp_deps SYSTEM INTERFACE "${_winc}")
  target_compile_definitions(qp_deps INTERFACE
    FMT_HEADER_ONLY WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
    _WIN32_WINNT=0x0A00 BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(qp_deps INTERFACE ws2_32 mswsock)
else()
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(nlohmann_json REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(Threads REQUIRED)
  target_include_directories(qp_deps SYSTEM INTERFACE /usr/include/stb)
  target_link_libraries(qp_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json
    spdlog::spdlog fmt::fmt Threads::Threads)
  target_compile_definitions(qp_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
endif()

# SQLite, the send journal's store. Linux: Debian's libsqlite3-dev. Windows:
# Debian has no mingw build of it, so the amalgamation is made from Debian's
# source package of the same version (scripts/sqlite-source.sh, once per
# build folder) and compiled here: both builds run the same SQLite.
if(WIN32)
  execute_process(COMMAND dpkg-query -W -f=\${Version} libsqlite3-dev
    OUTPUT_VARIABLE QP_SQLITE_DEBIAN_VERSION RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR QP_SQLITE_DEBIAN_VERSION STREQUAL "")
    message(FATAL_ERROR "libsqlite3-dev is not installed: run scripts/deps.sh --test")
  endif()
  set(_sqlite_dir "${CMAKE_BINARY_DIR}/third_party/sqlite")
  execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/sqlite-source.sh" "${QP_SQLITE_DEBIAN_VERSION}" "${_sqlite_dir}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "SQLite ${QP_SQLITE_DEBIAN_VERSION} could not be made from Debian's source package")
  endif()
  add_library(qp_sqlite STATIC "${_sqlite_dir}/sqlite3.c")
  set_source_files_properties("${_sqlite_dir}/sqlite3.c" PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(qp_sqlite SYSTEM PUBLIC "${_sqlite_dir}")
  # No extension loading: nothing outside the service's own code runs inside it.
  target_compile_definitions(qp_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
else()
  find_package(SQLite3 REQUIRED)
  add_library(qp_sqlite INTERFACE)
  target_link_libraries(qp_sqlite INTERFACE SQLite::SQLite3)
endif()
