# SPDX-License-Identifier: MIT
# Cross-building for 32-bit Windows with Debian's MinGW-w64 (package
# g++-mingw-w64-i686-posix). The -posix compilers are named on purpose: the
# default ones use the win32 thread model, which has no std::thread or
# std::mutex for the tests and tools.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(DOVI_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${DOVI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOVI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DOVI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DOVI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The oldest Windows the programs target (Windows 7). Asio insists on being
# told; the library itself needs nothing newer than Windows Sockets 2.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601")

# Everything is linked statically against the compiler's runtime (libgcc,
# libstdc++, winpthreads), so the DLL and the test programs import only
# Windows system DLLs. With -static-libgcc -static-libstdc++ alone, the
# posix thread model still pulls in libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs built here run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
