// SPDX-License-Identifier: MIT
// Binds the library's load and unload steps to the shared library's
// constructor and destructor: they run when the host's dlopen loads the
// library (before dlopen returns) and when dlclose or process exit unloads it.
// exit() runs the destructor while the host's other threads go on, possibly
// inside a request, so the unload step looks before it closes anything.
#include "sys/sys_entry.h"

__attribute__((constructor)) static void dovi_on_load() { sys_library_steps.load(); }
__attribute__((destructor)) static void dovi_on_unload() {
  sys_library_steps.unload_beside_calls();
}
