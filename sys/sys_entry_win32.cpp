// SPDX-License-Identifier: MIT
// Binds the library's load and unload steps to the DLL's process-attach and
// process-detach notifications. The loader runs them one at a time, under its
// own lock, on the thread that calls LoadLibrary or FreeLibrary (or ends the
// process), and LoadLibrary returns only after the load step. Thread
// notifications run nothing of the library's: they fall through below.
// They are not switched off with DisableThreadLibraryCalls, which refuses a
// DLL that has a TLS directory (this one has the MinGW runtime's) and so
// would do nothing. The loader then runs the runtime's two TLS callbacks at
// each thread's start and exit; at exit they run the thread's destructors
// registered with the runtime, and the library registers none.
//
// Under the loader lock the steps keep to what DllMain may do: reading the
// process environment, creating critical sections, opening, reading and
// writing files. The socket layer is started on the first request instead
// (sys_net_start), and never stopped from here.
#include <windows.h>

#include "sys/sys_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      sys_library_steps.load();
      break;
    case DLL_PROCESS_DETACH:
      // A non-null reserved means the process is ending: its other threads
      // are gone, possibly in the middle of a request and holding one of the
      // library's locks, and the system gives back every socket and handle.
      // Nothing is touched then.
      if (reserved == nullptr) sys_library_steps.unload();
      break;
    default:
      break;
  }
  // Loading never fails because of the library's own steps.
  return TRUE;
}
