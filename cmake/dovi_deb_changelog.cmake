# SPDX-License-Identifier: MIT
# Writes a Debian changelog for one package from CHANGELOG.md, which stays the
# only place the changes are written down:
#
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=name -DMAINTAINER="Name <mail>"
#         -DOUTPUT=file -P dovi_deb_changelog.cmake
#
# Every section headed "## VERSION — YYYY-MM-DD" becomes one entry, newest
# first as in CHANGELOG.md; a section without a version and a date (such as
# "## Unreleased") is left out until it is released. Within a section each
# paragraph and each "- " item becomes one "  * " item, its lines indented
# to match; the entry is dated at midnight UTC of the section's date.
cmake_minimum_required(VERSION 3.20)
foreach(var CHANGELOG PACKAGE MAINTAINER OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "dovi_deb_changelog: -D${var}=... is missing")
  endif()
endforeach()

# day_of_week(OUT Y M D): "Mon" to "Sun", for the Gregorian date.
function(day_of_week out y m d)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} t)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR w "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${t} + ${d}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${w} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

file(STRINGS ${CHANGELOG} lines ENCODING UTF-8)
set(result "")
set(in_entry FALSE)
set(item "")        # the item being gathered, its lines already indented
set(entry_items "")

# Appends the gathered item, if any, to the entry.
macro(flush_item)
  if(NOT item STREQUAL "")
    string(APPEND entry_items "${item}")
    set(item "")
  endif()
endmacro()

macro(flush_entry)
  flush_item()
  if(in_entry)
    string(APPEND result "${PACKAGE} (${entry_version}) unstable; urgency=medium\n\n"
      "${entry_items}\n -- ${MAINTAINER}  ${entry_date}\n\n")
  endif()
  set(in_entry FALSE)
  set(entry_items "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    flush_entry()
    if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+)[^0-9]+([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      set(in_entry TRUE)
      set(entry_version ${CMAKE_MATCH_1})
      set(y ${CMAKE_MATCH_2})
      set(dd ${CMAKE_MATCH_4})
      # The month and day without their leading zero, for math().
      string(REGEX REPLACE "^0" "" m "${CMAKE_MATCH_3}")
      string(REGEX REPLACE "^0" "" d "${dd}")
      day_of_week(wday ${y} ${m} ${d})
      math(EXPR mi "${m} - 1")
      list(GET months ${mi} mname)
      set(entry_date "${wday}, ${dd} ${mname} ${y} 00:00:00 +0000")
    endif()
  elseif(NOT in_entry)
    # The title and anything outside a released section.
  elseif(line MATCHES "^[ \t]*$")
    flush_item()
  elseif(line MATCHES "^- (.*)$")
    flush_item()
    set(item "  * ${CMAKE_MATCH_1}\n")
  elseif(item STREQUAL "")
    string(STRIP "${line}" text)
    set(item "  * ${text}\n")
  else()
    string(STRIP "${line}" text)
    string(APPEND item "    ${text}\n")
  endif()
endforeach()
flush_entry()

if(result STREQUAL "")
  message(FATAL_ERROR "dovi_deb_changelog: no released section in ${CHANGELOG}")
endif()
string(REGEX REPLACE "\n\n$" "\n" result "${result}")
file(WRITE ${OUTPUT} "${result}")
