// SPDX-License-Identifier: MIT
// Start-up and shutdown of the socket library. Load creates the locks, reads
// the time-out and the failover settings, empties the failover record, tries
// the configuration file once, frees every registry slot and starts the
// socket layer. Unload closes the recorded connections while the socket layer
// still runs, then stops it, and only then deletes the locks; where requests
// may still be running at unload, it leaves theirs alone.
#include <cstring>

#include "sys/sys_socket.h"

sys_lock timeout_lock;
sys_lock svr_table_lock;
sys_lock sock_table_lock;
sys_lock sock_table_init_lock;

namespace {

// Whatever the configuration loader reports at start-up lands here and is
// never shown: loading the library never fails.
char g_start_err_text[SYS_START_ERR_SIZE];

// Set once per image: a dlclose drops the handler together with the image.
bool g_fork_handler_set = false;

void after_fork_in_child() {
  sys_in_flight_after_fork();
  sys_sock_table_after_fork();
}

}  // namespace

void SYS_lib_init() {
  SYS_init_timeout();
  sys_failover_settings_load();
  sys_failover_reset();
  SYS_read_svr_conf(nullptr, g_start_err_text, sizeof g_start_err_text);
  SYS_init_sock_table();
}

void sys_lib_load() {
  // A library loaded again starts from the initial values.
  sock_timeout = SYS_SOCK_TIMEOUT_DEFAULT;
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  std::memset(g_start_err_text, 0, sizeof g_start_err_text);
  sys_in_flight_reset();
  if (!g_fork_handler_set) {
    sys_at_fork_child(after_fork_in_child);
    g_fork_handler_set = true;
  }

  sys_lock_create(&timeout_lock);
  sys_lock_create(&svr_table_lock);
  sys_lock_create(&sock_table_lock);
  sys_lock_create(&sock_table_init_lock);
  sys_lock_create(&failover_lock);
  SYS_lib_init();
  sys_net_start();
}

void sys_lib_unload() {
  SYS_close_all_socks();
  sys_net_stop();
  sys_lock_delete(&timeout_lock);
  sys_lock_delete(&svr_table_lock);
  sys_lock_delete(&sock_table_lock);
  sys_lock_delete(&sock_table_init_lock);
  sys_lock_delete(&failover_lock);
}

void sys_lib_unload_beside_requests() {
  if (sys_requests_stop()) {
    sys_lib_unload();
    return;
  }
  // Threads are still inside requests: their sockets stay open and the
  // locks stay in place. The process is on its way out, and gives back
  // whatever is left.
  sys_close_idle_socks();
}
