# SPDX-License-Identifier: MIT
# Run by cpack after it has staged a package's files: a .deb installs at
# the prefix it was built for, so its dovi_client_api.pc names that prefix
# outright (/usr/include, /usr/lib/ARCH), paths that pkg-config recognises
# as the system's and leaves out of the flags. The .tar.gz keeps the
# installed file, which finds its prefix from its own place (${pcfiledir}).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE dovi_staged_pc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/dovi_client_api.pc")
foreach(pc IN LISTS dovi_staged_pc)
  configure_file(${CPACK_DOVI_FIXED_PC} ${pc} COPYONLY)
endforeach()
