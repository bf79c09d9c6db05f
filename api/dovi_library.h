// SPDX-License-Identifier: MIT
// The library's load and unload steps: the settings are read first, then the
// socket library starts. The platform's entry binding runs them through
// sys_library_steps (sys/sys_entry.h); tests and fuzzers call them directly.
#ifndef DOVI_API_DOVI_LIBRARY_H
#define DOVI_API_DOVI_LIBRARY_H

void dovi_library_load();
void dovi_library_unload();
// The unload step where other threads may still be inside a call.
void dovi_library_unload_beside_requests();

#endif
