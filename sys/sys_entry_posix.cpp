// SPDX-License-Identifier: MIT
// Binds the library's load and unload steps to the shared library's
// constructor and destructor: they run when the host's dlopen loads the
// library (before dlopen returns) and when dlclose or process exit unloads it.
// exit() runs the destructor while the host's other threads go on, possibly
// inside a request, so the unload step looks before it closes anything.
#include "sys/sys_platform.h"

__attribute__((constructor)) static void dovi_on_load() { dovi_library_load(); }
__attribute__((destructor)) static void dovi_on_unload() { dovi_library_unload_beside_requests(); }
