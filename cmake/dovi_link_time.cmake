# SPDX-License-Identifier: MIT
# Optimised builds of the shared library on ELF platforms are link-time
# optimised: a request crosses many small functions of different files (the
# error number bridge, the socket wrappers, the registry, the cipher's
# words), and the compiler can only inline those across files at link time.
#
# dovi_link_time_optimise(OBJECTS SHARED): OBJECTS is the object library
# whose objects SHARED links. The same objects also go into the static
# library the tests link without link-time optimisation, so they are fat:
# machine code beside the compiler's intermediate form. Debug builds (the
# sanitizers, the coverage of the tests) are left as they are, and so is the
# Windows DLL, whose exports and calling conventions are checked as built.
include(CheckIPOSupported)

function(dovi_link_time_optimise objects shared)
  if(WIN32 OR MSVC OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  check_ipo_supported(RESULT supported OUTPUT why LANGUAGES CXX)
  if(NOT supported)
    message(STATUS "dovi_client_api: no link-time optimisation (${why})")
    return()
  endif()
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    set_target_properties(${objects} ${shared} PROPERTIES
      INTERPROCEDURAL_OPTIMIZATION_${config} ON)
  endforeach()
  target_compile_options(${objects} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-ffat-lto-objects>)
endfunction()
