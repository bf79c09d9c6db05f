// SPDX-License-Identifier: MIT
// Connection with failover: hands the calling thread its recorded connection,
// or tries the snapshot's servers in slot order, each with a non-blocking
// connect and one bounded wait, and records the first that accepts.
#include "sys/sys_err_text.h"
#include "sys/sys_socket.h"
#include "sys/sys_trace.h"

namespace {

const char NO_SERVER_TEXT[] = "can't find any useful svr address";

trace_outcome failure_of(int e) { return sys_error_refused(e) ? TRACE_REFUSED : TRACE_FAILED; }

// One attempt on a fresh non-blocking socket. Failures here are not
// reported; the next position is tried. errno holds the failure's number.
trace_outcome try_connect(sys_socket_t s, uint32_t ip, uint16_t port) {
  const int rc = sys_sock_connect(s, ip, port);
  SYS_get_errno();
  if (rc == -1 && !sys_error_not_ready(sys_errno())) return failure_of(sys_errno());

  const int ready = sys_sock_wait(s, SYS_WAIT_WRITE, sock_timeout);
  SYS_get_errno();
  if (ready == 0) return TRACE_TIMEOUT;
  if (ready < 0) return TRACE_FAILED;

  int pending = 0;
  const int got = sys_sock_pending_error(s, &pending);
  SYS_get_errno();
  if (got == -1) return TRACE_FAILED;
  if (pending != 0) {
    sys_set_errno(pending);
    return failure_of(pending);
  }
  return TRACE_CONNECTED;
}

}  // namespace

int SYS_connect_svr(sys_socket_t *s, const svr_table *snapshot, char *err_text, size_t err_size,
                    bool *recorded, const trace_ctx *trace) {
  SYS_find_sock(s);
  if (*s != SYS_NO_SOCKET) {
    *recorded = true;
    return 0;
  }

  const int positions = snapshot->count < SVR_MAX ? snapshot->count : SVR_MAX;
  for (int i = 0; i < positions; ++i) {
    if (snapshot->ip[i] == 0 || snapshot->port[i] == 0) continue;

    trace_attempt attempt;
    attempt.pos = i;
    attempt.start_us = trace_clock(trace);
    SYS_select_svr(&attempt.ip, &attempt.port, snapshot, i);
    *s = sys_sock_create();
    SYS_get_errno();
    if (*s == SYS_NO_SOCKET) {
      attempt.error = sys_errno();
      trace_connect(trace, attempt);
      err_text_set_errno(err_text, err_size);
      return SYS_ERR_GENERAL;
    }
    if (sys_sock_set_nonblocking(*s) == -1) {
      SYS_get_errno();
      attempt.error = sys_errno();
      trace_connect(trace, attempt);
      err_text_set_errno(err_text, err_size);
      sys_sock_close(*s);
      return SYS_ERR_GENERAL;
    }

    attempt.outcome = try_connect(*s, attempt.ip, attempt.port);
    attempt.error = sys_errno();
    trace_connect(trace, attempt);
    if (attempt.outcome == TRACE_CONNECTED) {
      *recorded = SYS_register_sock(*s) == 0;
      return 0;
    }
    sys_sock_close(*s);
  }

  err_text_set(err_text, err_size, NO_SERVER_TEXT);
  return SYS_ERR_GENERAL;
}
