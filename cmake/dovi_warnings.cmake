# SPDX-License-Identifier: MIT
# Warnings and code-generation flags for the project's own targets. Third-party
# code (GoogleTest, Asio, CLI11) is never compiled with these.

function(dovi_project_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wformat=2)
  endif()
endfunction()

# The library itself never throws and never needs RTTI. Hidden visibility
# (set on the targets) also keeps GCC from emitting unique symbols, which
# would pin the library in memory and make dlclose a no-op.
function(dovi_library_flags target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  endif()
endfunction()
