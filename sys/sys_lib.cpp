// SPDX-License-Identifier: MIT
// Start-up and shutdown of the socket library. Load creates the locks, reads
// the time-out and the failover settings, empties the failover record, tries
// the configuration file once, frees every registry slot and starts the
// socket layer. Unload closes the recorded connections while the socket layer
// still runs, then stops it, and only then deletes the locks; where requests
// may still be running at unload, it leaves theirs alone.
#include <cstring>

#include "sys/sys_lookup.h"
#include "sys/sys_socket.h"

sys_lock timeout_lock;
sys_lock svr_table_lock;
sys_lock sock_table_lock;
sys_lock sock_table_init_lock;

namespace {

// Whatever the configuration loader reports at start-up lands here and is
// never shown: loading the library never fails.
char g_start_err_text[SYS_START_ERR_SIZE];
int g_start_conf_rc = 0;

// Set once per image: a dlclose drops the handler together with the image.
bool g_fork_handler_set = false;

// Whether the socket layer started at load; a call without it fails at the
// gateway look-up.
bool g_net_started = false;

void after_fork_in_child() {
  sys_in_flight_after_fork();
  sys_sock_table_after_fork();
  sys_lookup_after_fork();
}

}  // namespace

void SYS_lib_init() {
  SYS_init_timeout();
  sys_failover_settings_load();
  sys_failover_reset();
  sys_lookup_settings_load();
  sys_lookup_reset();
  g_start_conf_rc = SYS_read_svr_conf(nullptr, g_start_err_text, sizeof g_start_err_text);
  SYS_init_sock_table();
}

int sys_lib_conf_result(const char **message, int *pairs) {
  *message = g_start_err_text;
  sys_lock_guard guard(svr_table_lock);
  *pairs = g_svr_table.loaded != 0 ? g_svr_table.count + 1 : 0;
  return g_start_conf_rc;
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
  sys_lock_create(&lookup_lock);
  SYS_lib_init();
  g_net_started = sys_net_start() == 0;
}

bool sys_lib_net_started() { return g_net_started; }

void sys_lib_unload() {
  SYS_close_all_socks();
  sys_lookup_unload();
  sys_net_stop();
  sys_lock_delete(&timeout_lock);
  sys_lock_delete(&svr_table_lock);
  sys_lock_delete(&sock_table_lock);
  sys_lock_delete(&sock_table_init_lock);
  sys_lock_delete(&failover_lock);
  sys_lock_delete(&lookup_lock);
}

bool sys_lib_unload_beside_requests() {
  if (sys_requests_stop()) {
    sys_lib_unload();
    return true;
  }
  // Threads are still inside requests: their sockets stay open and the
  // locks stay in place. The process is on its way out, and gives back
  // whatever is left.
  sys_close_idle_socks();
  return false;
}
