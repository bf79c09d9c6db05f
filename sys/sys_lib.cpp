// SPDX-License-Identifier: MIT
// Start-up and shutdown of the socket library. Load creates the locks, reads
// the time-out, tries the configuration file once, frees every registry slot
// and starts the socket layer. Unload closes the recorded connections while
// the socket layer still runs, then stops it, and only then deletes the locks.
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
int g_start_conf_rc = 0;

}  // namespace

void SYS_lib_init() {
  SYS_init_timeout();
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

  sys_lock_create(&timeout_lock);
  sys_lock_create(&svr_table_lock);
  sys_lock_create(&sock_table_lock);
  sys_lock_create(&sock_table_init_lock);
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
}
