// SPDX-License-Identifier: MIT
// Connection with failover: hands the calling thread its recorded connection,
// or tries the snapshot's servers in slot order, each with a non-blocking
// connect and one bounded wait, and records the first that accepts.
#include "sys/sys_err_text.h"
#include "sys/sys_socket.h"

namespace {

const char NO_SERVER_TEXT[] = "can't find any useful svr address";

// One attempt on a fresh non-blocking socket: true when it is connected.
// Failures here are not reported; the next position is tried.
bool try_connect(sys_socket_t s, uint32_t ip, uint16_t port) {
  const int rc = sys_sock_connect(s, ip, port);
  SYS_get_errno();
  if (rc == -1 && !sys_error_not_ready(sys_errno())) return false;

  const int ready = sys_sock_wait(s, SYS_WAIT_WRITE, sock_timeout);
  SYS_get_errno();
  if (ready <= 0) return false;

  int pending = 0;
  const int got = sys_sock_pending_error(s, &pending);
  SYS_get_errno();
  if (got == -1) return false;
  if (pending != 0) {
    sys_set_errno(pending);
    return false;
  }
  return true;
}

}  // namespace

int SYS_connect_svr(sys_socket_t *s, const svr_table *snapshot, char *err_text, size_t err_size,
                    bool *recorded) {
  SYS_find_sock(s);
  if (*s != SYS_NO_SOCKET) {
    *recorded = true;
    return 0;
  }

  const int positions = snapshot->count < SVR_MAX ? snapshot->count : SVR_MAX;
  for (int i = 0; i < positions; ++i) {
    if (snapshot->ip[i] == 0 || snapshot->port[i] == 0) continue;

    *s = sys_sock_create();
    SYS_get_errno();
    if (*s == SYS_NO_SOCKET) {
      err_text_set_errno(err_text, err_size);
      return SYS_ERR_GENERAL;
    }
    if (sys_sock_set_nonblocking(*s) == -1) {
      SYS_get_errno();
      err_text_set_errno(err_text, err_size);
      sys_sock_close(*s);
      return SYS_ERR_GENERAL;
    }

    uint32_t ip = 0;
    uint16_t port = 0;
    SYS_select_svr(&ip, &port, snapshot, i);
    if (try_connect(*s, ip, port)) {
      *recorded = SYS_register_sock(*s) == 0;
      return 0;
    }
    sys_sock_close(*s);
  }

  err_text_set(err_text, err_size, NO_SERVER_TEXT);
  return SYS_ERR_GENERAL;
}
