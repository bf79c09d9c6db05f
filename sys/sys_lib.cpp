// SPDX-License-Identifier: MIT
// Start-up and shutdown of the socket library. Load creates the locks, reads
// the time-out and the failover settings, empties the failover record, tries
// the configuration file once and frees every registry slot; the socket
// layer starts on first use (sys_net_start). Unload closes the recorded
// connections while the socket layer still runs, closes the trace, and only
// then deletes the locks; where requests may still be running at unload, it
// leaves theirs alone.
//
// A host may fork() while its other threads are inside the library. The child
// has only the forking thread, so a lock another thread held at that moment
// would stay held in the child for good. The fork handlers take every lock of
// the library before the fork, in the one order of the list below, so that
// no lock is held halfway through an update; the parent releases them, and
// the child, whose only thread is the forking one, makes them afresh. No
// other code holds one lock while it takes another, and none is held across
// a wait, so taking them all in this order cannot deadlock and waits only
// for the short steps under way.
#include "sys/sys_lib.h"

#include <atomic>
#include <cstring>

#include "sys/sys_call_table.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_lock.h"
#include "sys/sys_lookup.h"
#include "sys/sys_setting_list.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_trace.h"
#include "sys/sys_transfer.h"

namespace {

// Whatever the configuration loader reports at start-up lands here and is
// never shown: loading the library never fails.
char g_start_err_text[SYS_START_ERR_SIZE];
int g_start_conf_rc = 0;
int g_start_conf_errno = 0;  // why the file could not be opened

// Every lock of the library, in the order the fork handler takes them. A
// new lock joins here, before the trace's (should a line ever be traced
// under another lock, that order still holds).
sys_lock *const g_locks[] = {
    &timeout_lock,  &svr_table_lock, &sock_table_lock, &sock_table_init_lock,
    &failover_lock, &lookup_lock,    &trace_lock,
};

// Set once per image: a dlclose drops the handlers together with the image.
bool g_fork_handler_set = false;
// The locks exist (from load to unload).
std::atomic<bool> g_locks_live{false};
// The forking thread holds every lock (from before the fork to after it).
std::atomic<bool> g_fork_held{false};
// Fork handlers that may be using the locks. A fork handler counts itself
// in and then reads g_locks_live; the unload clears g_locks_live and then
// waits for the count to reach 0 before it deletes the locks. Both orders
// are sequentially consistent, so a handler either sees the locks gone and
// leaves them alone, or the unload waits for it.
std::atomic<int> g_fork_users{0};

void before_fork() {
  g_fork_users.fetch_add(1);
  if (!g_locks_live.load()) {
    g_fork_users.fetch_sub(1);
    return;
  }
  for (sys_lock *lock : g_locks) sys_lock_enter(lock);
  g_fork_held.store(true);
}

void after_fork_in_parent() {
  if (!g_fork_held.load()) return;
  g_fork_held.store(false);
  for (size_t i = sizeof g_locks / sizeof g_locks[0]; i-- > 0;) sys_lock_leave(g_locks[i]);
  g_fork_users.fetch_sub(1);
}

void after_fork_in_child() {
  // The child's only thread is the forking one: no other handler runs.
  g_fork_users.store(0);
  if (g_fork_held.load()) {
    g_fork_held.store(false);
    for (sys_lock *lock : g_locks) sys_lock_create(lock);
  }
  sys_call_table_after_fork();
  sys_svr_table_after_fork();
  sys_lookup_after_fork();
}

}  // namespace

void SYS_lib_init() {
  sys_settings_load();
  sys_failover_reset();
  sys_set_errno(0);
  sys_lookup_reset();
  g_start_conf_rc = SYS_read_svr_conf(nullptr, g_start_err_text, sizeof g_start_err_text);
  g_start_conf_errno = g_start_err_text[0] != '\0' ? sys_errno() : 0;
  SYS_init_sock_table();
}

int sys_lib_conf_result(const char **message, int *pairs) {
  *message = g_start_err_text;
  sys_lock_guard guard(svr_table_lock);
  *pairs = g_svr_table.loaded != 0 ? g_svr_table.count + 1 : 0;
  return g_start_conf_rc;
}

int sys_lib_conf_errno() { return g_start_conf_errno; }

int sys_lib_conf_stored() {
  sys_lock_guard guard(svr_table_lock);
  int stored = 0;
  for (int i = 0; i < SVR_MAX; ++i) {
    if (g_svr_table.ip[i] != 0 || g_svr_table.port[i] != 0) ++stored;
  }
  return stored;
}

void sys_lib_load() {
  // A library loaded again starts from the initial values.
  sock_timeout = SYS_SOCK_TIMEOUT_DEFAULT;
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  std::memset(g_start_err_text, 0, sizeof g_start_err_text);
  sys_requests_reset();
  if (!g_fork_handler_set) {
    sys_at_fork(before_fork, after_fork_in_parent, after_fork_in_child);
    g_fork_handler_set = true;
  }

  for (sys_lock *lock : g_locks) sys_lock_create(lock);
  g_locks_live.store(true);
  SYS_lib_init();
}

bool sys_lib_net_started() { return sys_net_start() == 0; }

void sys_lib_unload() {
  // The socket layer stays started: it may not be stopped from the
  // unload notification (Windows), and it is started again, once, by the
  // first request of a new load.
  SYS_close_all_socks();
  sys_lookup_unload();
  sys_trace_close();
  g_locks_live.store(false);
  // A fork under way in another thread holds the locks until its parent
  // side ends; it is a short step.
  while (g_fork_users.load() != 0) sys_pause_us(100);
  for (sys_lock *lock : g_locks) sys_lock_delete(lock);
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
