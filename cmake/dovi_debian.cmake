# SPDX-License-Identifier: MIT
# What Debian's policy asks of each .deb beyond the files themselves, made
# from the project's own sources:
#   usr/share/doc/PACKAGE/copyright     the licence, machine-readable, from LICENSE
#   usr/share/doc/PACKAGE/changelog.gz  from CHANGELOG.md, at build time
#   usr/share/doc/PACKAGE/BUILD-INFO    the version and the commit
#   the runtime package's control files: an ldconfig trigger (cmake/debian/
#   triggers) in place of maintainer scripts, and a symbols file.
# They are installed with each package's components, so the .tar.gz holds
# them as well. Included from dovi_packaging.cmake on Linux; expects
# DOVI_RUNTIME_PACKAGE, DOVI_DEVELOPMENT_PACKAGE, DOVI_TOOLS_PACKAGE and
# CPACK_PACKAGE_CONTACT.
include(GNUInstallDirs)
find_program(DOVI_GZIP gzip REQUIRED)
set(DOVI_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)

# --- copyright: the header paragraph, one Files paragraph, and LICENSE as
# the MIT paragraph (its title line left out, blank lines as " .").
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE dovi_license_lines ENCODING UTF-8)
list(POP_FRONT dovi_license_lines)
set(dovi_license "")
set(dovi_leading TRUE)
foreach(line IN LISTS dovi_license_lines)
  if(line STREQUAL "")
    if(NOT dovi_leading)
      string(APPEND dovi_license " .\n")
    endif()
  else()
    set(dovi_leading FALSE)
    string(APPEND dovi_license " ${line}\n")
  endif()
endforeach()
# The years of the copyright: those of the first and the latest release in
# CHANGELOG.md.
set(dovi_years "")
foreach(date IN LISTS DOVI_RELEASE_DATES)
  string(SUBSTRING ${date} 0 4 year)
  list(APPEND dovi_years ${year})
endforeach()
list(SORT dovi_years)
list(GET dovi_years 0 dovi_first_year)
list(GET dovi_years -1 dovi_last_year)
set(dovi_copyright_years ${dovi_first_year})
if(NOT dovi_last_year STREQUAL dovi_first_year)
  set(dovi_copyright_years ${dovi_first_year}-${dovi_last_year})
endif()

file(CONFIGURE OUTPUT ${DOVI_DEBIAN_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${dovi_copyright_years} the dovi_client_api authors
License: MIT

License: MIT
${dovi_license}")
# The tools' programs also hold code of the header-only libraries they are
# built with, whose notices cmake/debian/tools-copyright adds.
# (Its own '#' lines, the licence tag of the file, are left out.)
file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/tools-copyright dovi_tools_notices)
string(REGEX REPLACE "^#[^\n]*\n" "" dovi_tools_notices "${dovi_tools_notices}")
file(READ ${DOVI_DEBIAN_DIR}/copyright dovi_copyright)
file(CONFIGURE OUTPUT ${DOVI_DEBIAN_DIR}/copyright-tools CONTENT "${dovi_copyright}\n${dovi_tools_notices}"
  @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/cmake/debian/tools-copyright)

# --- One changelog.gz per package, remade when CHANGELOG.md changes.
set(dovi_changelogs "")
foreach(pkg ${DOVI_RUNTIME_PACKAGE} ${DOVI_DEVELOPMENT_PACKAGE} ${DOVI_TOOLS_PACKAGE})
  set(plain ${DOVI_DEBIAN_DIR}/${pkg}/changelog)
  add_custom_command(OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DPACKAGE=${pkg}
            -DMAINTAINER=${CPACK_PACKAGE_CONTACT} -DOUTPUT=${plain}
            -P ${PROJECT_SOURCE_DIR}/cmake/dovi_deb_changelog.cmake
    COMMAND ${DOVI_GZIP} -9 -n -f ${plain}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/dovi_deb_changelog.cmake
    COMMENT "Debian changelog of ${pkg}"
    VERBATIM)
  list(APPEND dovi_changelogs ${plain}.gz)
endforeach()
add_custom_target(dovi_debian_changelogs ALL DEPENDS ${dovi_changelogs})

# install_debian_docs(PACKAGE COMPONENT COPYRIGHT)
function(install_debian_docs pkg component copyright)
  set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg})
  install(FILES ${copyright} DESTINATION ${dir} RENAME copyright COMPONENT ${component})
  install(FILES ${DOVI_DEBIAN_DIR}/${pkg}/changelog.gz DESTINATION ${dir} COMPONENT ${component})
  install(FILES ${DOVI_BUILD_INFO} DESTINATION ${dir} COMPONENT ${component})
endfunction()
install_debian_docs(${DOVI_RUNTIME_PACKAGE} lib ${DOVI_DEBIAN_DIR}/copyright)
install_debian_docs(${DOVI_DEVELOPMENT_PACKAGE} dev ${DOVI_DEBIAN_DIR}/copyright)
if(DOVI_BUILD_TOOLS)
  install_debian_docs(${DOVI_TOOLS_PACKAGE} query ${DOVI_DEBIAN_DIR}/copyright-tools)
endif()

# --- The runtime package's control files. The symbols file names the
# version that brought each function; a new export adds its line with the
# version that brings it.
file(CONFIGURE OUTPUT ${DOVI_DEBIAN_DIR}/symbols CONTENT
"libdovi_client_api.so.${PROJECT_VERSION_MAJOR} ${DOVI_RUNTIME_PACKAGE} #MINVER#
* Build-Depends-Package: ${DOVI_DEVELOPMENT_PACKAGE}
 DOVIRA_api_req_netbar_lv@Base 1.0.0
 DOVIRA_api_req_netbar_lv_ext@Base 1.0.0
")
# CPack writes a postinst and a postrm calling ldconfig for every package
# with a library in /usr/lib, unless the control files given already hold
# scripts of these names. Naming two that do not exist keeps it from writing
# its own, and CPack leaves out (with a warning) a listed file that is not
# there: the trigger does the job instead.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${DOVI_DEBIAN_DIR}/symbols
  ${DOVI_DEBIAN_DIR}/no-maintainer-scripts/postinst
  ${DOVI_DEBIAN_DIR}/no-maintainer-scripts/postrm)
