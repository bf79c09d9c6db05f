# SPDX-License-Identifier: MIT
# Release archives, made by cpack in a build tree (scripts/release.sh drives
# both builds):
#
#   Windows (the mingw-i686 cross build)  dovi_client_api-VERSION-win32.zip
#   Linux                                 libdovi-client-api1_VERSION_ARCH.deb,
#                                         libdovi-client-api-dev_VERSION_ARCH.deb,
#                                         dovi-client-api-tools_VERSION_ARCH.deb,
#                                         dovi_client_api-VERSION-linux-ARCH.tar.gz
#
# Everything installed belongs to one of these components:
#   lib     the shared library (libdovi_client_api.so.1 and its file, or the DLL)
#   dev     the header and the import library or the .so link
#   config  the CMake package and the pkg-config file
#   doc     README.md, CHANGELOG.md, LICENSE, docs/protocol.md
#   sdk     Windows only: the MSVC import library and the .def file
#   examples the consumer project (and on Windows the C# example)
#   debug   Windows only: dovi_client_api.dll.debug, in an archive of its own
#   query   dovi-query
#   sim     dovi-gateway-sim
# The project version (the newest released section of CHANGELOG.md, see
# dovi_version.cmake) is the only one: it names the archives and packages and
# reaches the SONAME, the DLL's version resource and dovi-query --version.

# Only a build of this project itself is packaged: when a consumer adds the
# tree with add_subdirectory(), its packaging stays its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# --- The documents, laid out as in the source tree so that the README's
# links hold: at the top of the Windows archive, under share/doc elsewhere.
if(WIN32)
  set(DOVI_DOC_DESTINATION .)
else()
  set(DOVI_DOC_DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${DOVI_DOC_DESTINATION} COMPONENT doc)
install(FILES docs/protocol.md docs/trace.md DESTINATION ${DOVI_DOC_DESTINATION}/docs
  COMPONENT doc)

# A consumer to start from, the CMake project that finds the package: at
# the top of the zip, with the documents elsewhere (the -dev package).
install(FILES examples/consumer/CMakeLists.txt examples/consumer/consumer.c
  DESTINATION ${DOVI_DOC_DESTINATION}/examples/consumer COMPONENT examples)

# --- BUILD-INFO names the version and the commit the archives come from,
# which is what a rebuild starts from (README: "Checking a downloaded archive
# against a rebuild"). scripts/release.sh gives the commit; a build it does
# not drive says so instead of guessing.
set(DOVI_SOURCE_COMMIT "" CACHE STRING
  "The commit the archives are built from, for BUILD-INFO (scripts/release.sh sets it)")
set(dovi_commit "${DOVI_SOURCE_COMMIT}")
if(dovi_commit STREQUAL "")
  set(dovi_commit "unknown (not built by scripts/release.sh)")
endif()
set(DOVI_BUILD_INFO ${CMAKE_CURRENT_BINARY_DIR}/BUILD-INFO)
file(CONFIGURE OUTPUT ${DOVI_BUILD_INFO} CONTENT
"${PROJECT_NAME} ${PROJECT_VERSION} (CHANGELOG.md: ${PROJECT_VERSION} of ${DOVI_RELEASE_DATE})
commit ${dovi_commit}
")
install(FILES ${DOVI_BUILD_INFO} DESTINATION ${DOVI_DOC_DESTINATION} COMPONENT doc)
# The programs are linked statically with the compiler's runtime and so
# carry winpthreads and CLI11: their notices go beside the licence.
if(WIN32 AND DOVI_BUILD_TOOLS)
  install(FILES cmake/windows/THIRD-PARTY-NOTICES.txt DESTINATION ${DOVI_DOC_DESTINATION}
    COMPONENT doc)
endif()

# --- Windows: an import library for MSVC's linker, made from the .def file.
# MinGW's import libraries (ld's libdovi_client_api.dll.a, or one made by
# binutils' dlltool) hold GNU-style members that carry no safe exception
# handler marking, so linking a 32-bit image with /SAFESEH rejects them
# (lld-link even does so by default). llvm-dlltool writes the short import
# members that MSVC's own lib.exe writes. For the __cdecl exports it gives the symbols MSVC looks up,
# _DOVIRA_api_req_netbar_lv and __imp__DOVIRA_api_req_netbar_lv, and imports
# them by the plain name the DLL exports.
if(WIN32)
  find_program(DOVI_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
    DOC "llvm-dlltool, which makes the MSVC import library")
  set(DOVI_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/dovi_client_api.lib)
  set(DOVI_DEF_FILE ${CMAKE_CURRENT_SOURCE_DIR}/api/dovi_client_api.def)
  if(DOVI_LLVM_DLLTOOL)
    add_custom_command(OUTPUT ${DOVI_MSVC_IMPLIB}
      COMMAND ${DOVI_LLVM_DLLTOOL} -m i386 -d ${DOVI_DEF_FILE}
              -D $<TARGET_FILE_NAME:dovi_client_api> -l ${DOVI_MSVC_IMPLIB}
      DEPENDS ${DOVI_DEF_FILE}
      COMMENT "Making the MSVC import library dovi_client_api.lib"
      VERBATIM)
    add_custom_target(dovi_client_api_msvc_implib ALL DEPENDS ${DOVI_MSVC_IMPLIB})
    install(FILES ${DOVI_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
  else()
    # The build itself does not need it; an archive without it would be
    # incomplete, so installing the component fails instead.
    message(STATUS "llvm-dlltool not found: no dovi_client_api.lib (Debian package llvm)")
    install(CODE "message(FATAL_ERROR \"llvm-dlltool was not found when configuring: \
no dovi_client_api.lib to install (Debian package llvm)\")" COMPONENT sdk)
  endif()
  install(FILES ${DOVI_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)

  # The C# declarations, beside the consumer example.
  install(FILES examples/csharp/DoviClient.cs DESTINATION examples/csharp COMPONENT examples)

  # The DLL's symbols, made beside it at link time (see CMakeLists.txt).
  if(CMAKE_OBJCOPY)
    install(FILES $<TARGET_FILE:dovi_client_api>.debug DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT debug)
  endif()
endif()

# --- CPack.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPackDeb would put it in front of
# every package's description, where each package's own first line belongs.
set(CPACK_PACKAGE_VENDOR "dovi_client_api developers")
set(CPACK_PACKAGE_CONTACT "dovi_client_api developers <dovi-client-api@example.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# The archives' time stamps: SOURCE_DATE_EPOCH, when set (release.sh sets the
# commit's time).
# The .deb's pkg-config file with its prefix written out (before the times
# are set).
set(CPACK_DOVI_FIXED_PC ${CMAKE_CURRENT_BINARY_DIR}/dovi_client_api-fixed.pc)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/dovi_cpack_pkgconfig.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/dovi_cpack_timestamps.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
  # What a host application needs, its CMake package, examples, and
  # dovi-query and the simulator to try a gateway with, in one archive: the
  # components listed, not the whole install tree. scripts/release.sh makes
  # the debug archive from the same build with the debug component alone.
  set(CPACK_COMPONENTS_ALL lib dev config sdk doc examples query sim)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB TGZ)
  string(TOLOWER ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} DOVI_PACKAGE_SYSTEM)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${DOVI_PACKAGE_SYSTEM})
  set(CPACK_COMPONENTS_ALL lib dev config doc examples query sim)
  # The .tar.gz is the whole install tree in one archive; the .deb files are
  # one package per group below.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  # The runtime package carries the SONAME's major number in its name, so
  # that a later incompatible library installs beside this one.
  set(DOVI_RUNTIME_PACKAGE libdovi-client-api${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${DOVI_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for encrypted netbar level requests to a gateway
The shared library libdovi_client_api.so.${PROJECT_VERSION_MAJOR}, which sends a gateway one encrypted
netbar level request per call.")
  # A shlibs file, so that packages linking the library depend on this one.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(DOVI_DEVELOPMENT_PACKAGE libdovi-client-api-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${DOVI_DEVELOPMENT_PACKAGE})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${DOVI_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "netbar level request client library - development files
The header dovi_client_api.h, the link libdovi_client_api.so, the CMake package
(find_package(dovi_client_api) gives dovi::client_api), the pkg-config file
dovi_client_api.pc and the documentation.")

  # The tools are programs for trying and testing a gateway, needed neither
  # to build against the library nor by the hosts that load it, so they are
  # a package of their own. dovi-query loads the library at run time, which
  # dpkg-shlibdeps cannot see: hence the explicit dependency.
  set(DOVI_TOOLS_PACKAGE dovi-client-api-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${DOVI_TOOLS_PACKAGE})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${DOVI_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "netbar level request client library - query and gateway tools
dovi-query sends requests through the shared library and prints the replies;
dovi-gateway-sim is a gateway on loopback that answers them or plays faults.")

  # Copyright files, changelogs, the ldconfig trigger and the symbols file.
  include(dovi_debian)
endif()

include(CPack)

cpack_add_component_group(runtime DISPLAY_NAME "Runtime library")
cpack_add_component_group(development DISPLAY_NAME "Development files")
cpack_add_component_group(tools DISPLAY_NAME "Tools")
cpack_add_component(lib DISPLAY_NAME "Shared library" GROUP runtime)
cpack_add_component(dev DISPLAY_NAME "Header and import library" GROUP development DEPENDS lib)
cpack_add_component(config DISPLAY_NAME "CMake package and pkg-config file" GROUP development
  DEPENDS dev)
cpack_add_component(doc DISPLAY_NAME "Documentation" GROUP development)
cpack_add_component(sdk DISPLAY_NAME "MSVC import library and .def file" GROUP development)
cpack_add_component(examples DISPLAY_NAME "Examples" GROUP development)
cpack_add_component(debug DISPLAY_NAME "Debug symbols" GROUP development)
cpack_add_component(query DISPLAY_NAME "dovi-query" GROUP tools DEPENDS lib)
cpack_add_component(sim DISPLAY_NAME "dovi-gateway-sim" GROUP tools)
