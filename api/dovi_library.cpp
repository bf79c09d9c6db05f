// SPDX-License-Identifier: MIT
#include "api/dovi_library.h"

#include "api/api_settings.h"
#include "proto/cipher_key.h"
#include "sys/sys_entry.h"
#include "sys/sys_lib.h"
#include "sys/sys_trace.h"

void dovi_library_load() {
  gateway_host_load();
  cipher_key_load();
  trace_setting_load();
  sys_lib_load();
  trace_load_event();
}

// The socket library's unload closes the trace too, before the locks go.
void dovi_library_unload() { sys_lib_unload(); }

// Requests that are still running may still be tracing: the trace stays
// open with the locks.
void dovi_library_unload_beside_requests() { sys_lib_unload_beside_requests(); }

extern const sys_entry_steps sys_library_steps = {
    dovi_library_load,
    dovi_library_unload,
    dovi_library_unload_beside_requests,
};
