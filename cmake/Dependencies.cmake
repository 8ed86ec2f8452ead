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
