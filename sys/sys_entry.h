// SPDX-License-Identifier: MIT
// The steps that the platform's entry binding (sys_entry_*.cpp) runs when the
// operating system loads or unloads the shared library. The library's top
// layer hands them down by defining sys_library_steps; the binding knows
// nothing else of it. Windows gives the process-detach notification of an
// exiting process after its other threads are gone; a POSIX exit() runs the
// destructor with them still running.
#ifndef DOVI_SYS_ENTRY_H
#define DOVI_SYS_ENTRY_H

struct sys_entry_steps {
  void (*load)();
  void (*unload)();
  // The unload step where other threads may still be inside a call.
  void (*unload_beside_calls)();
};

// Constant-initialised: it holds the steps before any code of the library
// runs.
extern const sys_entry_steps sys_library_steps;

#endif
