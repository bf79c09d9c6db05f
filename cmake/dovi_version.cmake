# SPDX-License-Identifier: MIT
# The project's version has one home: the newest released section of
# CHANGELOG.md, headed "## VERSION — YYYY-MM-DD". Releasing is renaming the
# section the changes were gathered in; everything else follows from it:
# project() (and so the archives' and packages' names, the SONAME's file,
# the DLL's version resource and both tools' --version), the manual pages'
# title lines, the Debian changelog and the copyright years.
#   DOVI_VERSION        the newest released section's version
#   DOVI_RELEASE_DATES  the dates of all released sections, newest first
#   DOVI_RELEASE_DATE   the first of them: the date of DOVI_VERSION
# Included before project(); the configuration is made again when the
# changelog changes.
include_guard(GLOBAL)
set(dovi_changelog ${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md)
file(STRINGS ${dovi_changelog} dovi_release_lines
  REGEX "^## [0-9]+\\.[0-9]+\\.[0-9]+[^0-9]+[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$"
  ENCODING UTF-8)
if(NOT dovi_release_lines)
  message(FATAL_ERROR "CHANGELOG.md has no released section (## VERSION — YYYY-MM-DD)")
endif()
set(DOVI_RELEASE_DATES "")
foreach(line IN LISTS dovi_release_lines)
  string(REGEX REPLACE ".*([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$" "\\1" date "${line}")
  list(APPEND DOVI_RELEASE_DATES ${date})
endforeach()
list(GET DOVI_RELEASE_DATES 0 DOVI_RELEASE_DATE)
list(GET dovi_release_lines 0 dovi_newest)
string(REGEX REPLACE "^## ([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1" DOVI_VERSION "${dovi_newest}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dovi_changelog})
