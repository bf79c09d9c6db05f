// SPDX-License-Identifier: MIT
// The socket library's start-up and shutdown.
#ifndef DOVI_SYS_LIB_H
#define DOVI_SYS_LIB_H

#include <cstddef>

#include "sys/sys_svr_table.h"

// Size of the start-up error text: room for the loader's longest message.
constexpr size_t SYS_START_ERR_SIZE = SYS_PATH_BUF + 32;

void SYS_lib_init();
// The whole start-up and shutdown sequences, in their order.
void sys_lib_load();
void sys_lib_unload();
// The unload step where other threads may still be running (a POSIX
// process's exit() runs it): with no request in flight, sys_lib_unload()
// and true; otherwise only the connections of threads outside a request are
// closed, the socket layer and the locks are left in place, and false.
bool sys_lib_unload_beside_requests();
// What the start-up read of the configuration file gave: its result (0 read,
// -2 not opened or malformed), the loader's message (empty unless the file
// could not be opened) and the pairs loaded. For the trace of the load.
int sys_lib_conf_result(const char **message, int *pairs);
// The error number of the start-up's failed open of the file (0 when it
// opened, or was never tried because its path was cut).
int sys_lib_conf_errno();
// The slots that hold a pair: after a load that failed, the pairs read
// before the failure, which later requests still reach.
int sys_lib_conf_stored();
// Whether the socket layer runs (it starts on first use, once): a call
// without it fails at the gateway look-up.
bool sys_lib_net_started();

#endif
