# SPDX-License-Identifier: MIT
# The manual pages, docs/man/*: compressed at build time (gzip -n: no name or
# time stamp in the file) and installed with the component they document:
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
  set(packed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${DOVI_GZIP} -9 -n -c ${source} > ${packed}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND dovi_man_outputs ${packed})
  install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(dovi_man_pages ALL DEPENDS ${dovi_man_outputs})
