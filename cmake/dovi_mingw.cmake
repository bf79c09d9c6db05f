# SPDX-License-Identifier: MIT
# Third-party code for the MinGW cross build (see toolchain-mingw-i686.cmake).
#
# Debian ships Asio and CLI11 as header-only packages under /usr/include and
# GoogleTest as sources under /usr/src/googletest, all meant for the host.
# Adding /usr/include to a cross compiler's search path would hand it glibc's
# headers, so the cross build sees the header-only libraries through a
# directory of its own that holds links to them and nothing else, and builds
# GoogleTest from its sources with the cross compiler.

set(DOVI_HOST_HEADERS_DIR ${CMAKE_BINARY_DIR}/host-headers)

# Makes Asio and CLI11 findable: ASIO_INCLUDE_DIR for find_path(asio.hpp) and
# CLI11_DIR for find_package(CLI11 CONFIG). CLI11's package file locates its
# headers relative to itself, so a link to it in the private tree points them
# at the private include directory.
function(dovi_mingw_host_headers)
  set(links
    include/asio.hpp /usr/include/asio.hpp
    include/asio /usr/include/asio
    include/CLI /usr/include/CLI
    share/cmake/CLI11/CLI11Config.cmake /usr/share/cmake/CLI11/CLI11Config.cmake
    share/cmake/CLI11/CLI11ConfigVersion.cmake /usr/share/cmake/CLI11/CLI11ConfigVersion.cmake)
  while(links)
    list(POP_FRONT links link target)
    if(NOT EXISTS ${target})
      message(FATAL_ERROR "${target} is missing (install libasio-dev and libcli11-dev)")
    endif()
    get_filename_component(dir ${DOVI_HOST_HEADERS_DIR}/${link} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    if(NOT EXISTS ${DOVI_HOST_HEADERS_DIR}/${link})
      file(CREATE_LINK ${target} ${DOVI_HOST_HEADERS_DIR}/${link} SYMBOLIC)
    endif()
  endwhile()
  set(ASIO_INCLUDE_DIR ${DOVI_HOST_HEADERS_DIR}/include CACHE PATH "Asio headers" FORCE)
  set(CLI11_DIR ${DOVI_HOST_HEADERS_DIR}/share/cmake/CLI11 CACHE PATH "CLI11 package" FORCE)
endfunction()

# GoogleTest built from Debian's sources, with the targets named as
# find_package(GTest) names them (recent GoogleTest defines those names
# itself).
function(dovi_mingw_googletest)
  set(DOVI_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${DOVI_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${DOVI_GOOGLETEST_SOURCE_DIR} (install libgtest-dev)")
  endif()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${DOVI_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endfunction()
