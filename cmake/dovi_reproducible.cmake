# SPDX-License-Identifier: MIT
# DOVI_REPRODUCIBLE: a build for the release archives, whose binaries depend
# on the commit alone, not on where or when they were built. Two such builds
# of one commit in two directories give the same bytes (scripts/release.sh
# sets it, and SOURCE_DATE_EPOCH for the archives' time stamps):
# - the source and build directories are both written as "." into debug
#   information and __FILE__: a source file's path is then relative to the
#   source root, and so is the compilation directory, so that gdb and
#   addr2line started in a checkout of the commit find the sources without
#   a substitute-path (the build directory lies inside the source tree, and
#   the last matching map wins, so it comes second);
# - the PE header of the DLL and the programs carries no link time;
# - dovi-query leaves out its look-up of the build tree's library, which
#   names the build directory.
option(DOVI_REPRODUCIBLE "Build the binaries of a release archive: no build path or time in them" OFF)
if(NOT DOVI_REPRODUCIBLE)
  return()
endif()
if(MSVC)
  message(FATAL_ERROR "DOVI_REPRODUCIBLE is made for GCC and Clang")
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
# A link-time optimised link compiles too, and writes its own directory into
# the debug information.
add_link_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                 -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()
