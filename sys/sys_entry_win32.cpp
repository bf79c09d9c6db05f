// SPDX-License-Identifier: MIT
// Binds the library's load and unload steps to the DLL's process-attach and
// process-detach notifications. The loader runs them one at a time, on the
// thread that calls LoadLibrary or FreeLibrary (or ends the process), and
// LoadLibrary returns only after the load step. Thread notifications run
// nothing of the library's, so they are switched off altogether.
#include <windows.h>

#include "sys/sys_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      dovi_library_load();
      break;
    case DLL_PROCESS_DETACH:
      dovi_library_unload();
      break;
    default:
      break;
  }
  // Loading never fails because of the library's own steps.
  return TRUE;
}
