# SPDX-License-Identifier: MIT
# Run by cpack after it has installed a package's files into its staging
# tree and before it archives them: with SOURCE_DATE_EPOCH set, every file,
# link and directory there gets that time, so the .tar.gz and the .zip record
# the commit's time rather than the build's. (The .deb generator reads
# SOURCE_DATE_EPOCH itself.)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
file(GLOB_RECURSE dovi_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
execute_process(
  COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${dovi_staged}
  RESULT_VARIABLE dovi_touch_result)
if(NOT dovi_touch_result EQUAL 0)
  message(FATAL_ERROR "could not set the staged files' times: ${dovi_touch_result}")
endif()
