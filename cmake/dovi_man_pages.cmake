# SPDX-License-Identifier: MIT
# The manual pages, docs/man/*: their title line given the project's version
# and its date in CHANGELOG.md (dovi_version.cmake) in build/man/PAGE, then
# compressed (gzip -n: no name or time stamp in the file) and installed with
# the component they document:
#   dovi_client_api(3)   dev    the two functions, beside the header
#   dovi-query(1)        query
#   dovi-gateway-sim(1)  sim
# Windows has no man: its archive leaves them out.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)
find_program(DOVI_GZIP gzip REQUIRED)

set(dovi_man_pages dovi_client_api.3:dev)
if(DOVI_BUILD_TOOLS)
  list(APPEND dovi_man_pages dovi-query.1:query dovi-gateway-sim.1:sim)
endif()
set(dovi_man_outputs "")
foreach(entry IN LISTS dovi_man_pages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(dated ${PROJECT_BINARY_DIR}/man/${page})
  set(packed ${dated}.gz)
  # .TH NAME SECTION DATE "dovi_client_api VERSION" ...
  set(title "\n\\.TH ([^ ]+) ([0-9]) [^ ]+ \"dovi_client_api [^\"]*\"")
  file(READ ${source} text)
  if(NOT text MATCHES "${title}")
    message(FATAL_ERROR "docs/man/${page}: no title line .TH NAME SECTION DATE \"dovi_client_api VERSION\"")
  endif()
  string(REGEX REPLACE "${title}"
    "\n.TH \\1 \\2 ${DOVI_RELEASE_DATE} \"dovi_client_api ${PROJECT_VERSION}\""
    dated_text "${text}")
  file(WRITE ${dated}.tmp "${dated_text}")
  configure_file(${dated}.tmp ${dated} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  add_custom_command(OUTPUT ${packed}
    COMMAND ${DOVI_GZIP} -9 -n -c ${dated} > ${packed}
    DEPENDS ${dated}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND dovi_man_outputs ${packed})
  install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(dovi_man_pages ALL DEPENDS ${dovi_man_outputs})
