# SPDX-License-Identifier: MIT
# DOVI_RELEASE_DATES: the dates (YYYY-MM-DD) of the released sections of
# CHANGELOG.md ("## VERSION — YYYY-MM-DD"), newest first as written there;
# DOVI_LATEST_RELEASE_DATE the first of them. Reconfigures when the changelog
# changes.
include_guard(GLOBAL)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md dovi_release_lines
  REGEX "^## [0-9]+\\.[0-9]+\\.[0-9]+[^0-9]+[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$"
  ENCODING UTF-8)
set(DOVI_RELEASE_DATES "")
foreach(line IN LISTS dovi_release_lines)
  string(REGEX REPLACE ".*([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$" "\\1" date "${line}")
  list(APPEND DOVI_RELEASE_DATES ${date})
endforeach()
if(NOT DOVI_RELEASE_DATES)
  message(FATAL_ERROR "CHANGELOG.md has no released section (## VERSION — YYYY-MM-DD)")
endif()
list(GET DOVI_RELEASE_DATES 0 DOVI_LATEST_RELEASE_DATE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
