// SPDX-License-Identifier: MIT
// Connection with failover: tries the snapshot's servers, each with a
// non-blocking connect and a wait bounded by the time-out, and records the
// first that accepts for the calling thread.
//
// The positions are tried in slot order, except that servers which did not
// answer recently come last (the failover record). One attempt runs at a
// time; with a stagger set, a further attempt starts beside those under way
// each time the stagger passes without a connection, and at once after a
// failure. The first attempt that connects is the connection; the others are
// closed, and the servers of those it overtook are recorded as not answering.
//
// With a deadline for the call, no wait outlasts it: when it runs out, the
// attempts under way are closed and the step fails as if no server had
// answered. Their servers did not answer within the time the call allowed,
// so they are marked as a time-out marks them: otherwise, with a deadline
// shorter than the time-out, a silent first server would end every call.
#include <cerrno>

#include "sys/sys_deadline.h"
#include "sys/sys_err_text.h"
#include "sys/sys_socket.h"
#include "sys/sys_trace.h"

namespace {

const char NO_SERVER_TEXT[] = "can't find any useful svr address";

// The least wait that the call's deadline must have allowed an attempt it
// ended for the attempt's server to be marked as not answering (counted from
// the attempt's start to the deadline, not by the clock's reading after a
// wait, which may oversleep).
constexpr int64_t DEADLINE_MARK_MIN_US = 1000;

struct attempt {
  sys_socket_t sock;
  uint32_t ip;
  uint16_t port;
  int64_t start_us;     // when its connect started
  int64_t deadline_us;  // when its wait runs out
  int connect_errno;    // what the connect call left in errno
  int rank;             // its place in the call's order
  trace_attempt trace;
};

trace_outcome failure_of(int e) { return sys_error_refused(e) ? TRACE_REFUSED : TRACE_FAILED; }

// Traces the end of an attempt.
void trace_end(const trace_ctx *t, attempt *a, trace_outcome outcome, int error) {
  a->trace.outcome = outcome;
  a->trace.error = error;
  trace_connect(t, a->trace);
}

// The attempts under way, in the order they started.
struct attempt_set {
  attempt list[SVR_MAX];
  int n = 0;

  // Ends attempts [from, to) with the given outcome for the trace (`why`
  // says why one still under way was given up) and closes them, leaving
  // errno as it was.
  void close_range(int from, int to, const trace_ctx *t, trace_outcome outcome, int error,
                   const char *why) {
    const int saved = sys_errno();
    for (int i = from; i < to; ++i) {
      list[i].trace.closed = why;
      trace_end(t, &list[i], outcome, error);
      sys_sock_close(list[i].sock);
    }
    sys_set_errno(saved);
  }
};

enum start_result { START_FAILED, START_PENDING, START_FATAL };

// Creates the socket of one position and starts its connect. A failure to
// create or set up a socket ends the whole call (START_FATAL, with the
// system message in err_text); a connect that fails at once ends only this
// attempt.
start_result start_attempt(const svr_table *snapshot, int pos, int64_t now_us, attempt *a,
                           sys_socket_t *caller_var, char *err_text, size_t err_size,
                           const trace_ctx *trace) {
  SYS_select_svr(&a->ip, &a->port, snapshot, pos);
  a->trace.pos = pos;
  a->trace.ip = a->ip;
  a->trace.port = a->port;
  a->trace.start_us = trace_clock(trace);
  const sys_socket_t s = sys_sock_create();
  SYS_get_errno();
  *caller_var = s;
  if (s == SYS_NO_SOCKET) {
    trace_end(trace, a, TRACE_FAILED, sys_errno());
    err_text_set_errno(err_text, err_size);
    return START_FATAL;
  }
  if (sys_sock_set_nonblocking(s) == -1) {
    SYS_get_errno();
    trace_end(trace, a, TRACE_FAILED, sys_errno());
    err_text_set_errno(err_text, err_size);
    sys_sock_close(s);
    return START_FATAL;
  }
  const int rc = sys_sock_connect(s, a->ip, a->port);
  SYS_get_errno();
  if (rc == -1 && !sys_error_not_ready(sys_errno())) {
    const int e = sys_errno();
    trace_end(trace, a, failure_of(e), e);
    sys_sock_close(s);
    return START_FAILED;
  }
  a->sock = s;
  a->start_us = now_us;
  a->deadline_us = now_us + int64_t{sock_timeout} * 1000000;
  a->connect_errno = sys_errno();
  return START_PENDING;
}

// event=connect outcome=failed: the time-out is negative, so nothing is tried.
void trace_negative_timeout(const trace_ctx *t) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "connect");
  trace_field_str(&l, "outcome", "failed");
  trace_field_str(&l, "error", "SYS_SOCKET_TIMEOUT is negative: no wait is allowed");
  trace_field_int(&l, "timeout", sock_timeout);
  trace_line_write(&l);
}

// An attempt whose wait reported it ended, without showing that it
// connected: connected when the pending error is 0.
bool finished_connected(const attempt &a) {
  int pending = 0;
  const int got = sys_sock_pending_error(a.sock, &pending);
  SYS_get_errno();
  if (got == -1) return false;
  if (pending != 0) {
    sys_set_errno(pending);
    return false;
  }
  return true;
}

int64_t earliest_deadline(const attempt_set &live) {
  int64_t t = live.list[0].deadline_us;
  for (int i = 1; i < live.n; ++i) {
    if (live.list[i].deadline_us < t) t = live.list[i].deadline_us;
  }
  return t;
}

}  // namespace

int SYS_connect_svr(sys_socket_t *s, const svr_table *snapshot, char *err_text, size_t err_size,
                    bool *recorded, const trace_ctx *trace, const call_deadline *deadline,
                    connect_progress *progress) {
  connect_progress own;
  connect_progress &p = progress != nullptr ? *progress : own;
  p.pos = -1;
  p.ip = 0;
  p.port = 0;
  p.deadline_ended = false;
  p.slot = -1;
  int mine = SYS_SLOT_UNKNOWN;
  // A connection recorded for this thread at a call's start was left by a
  // thread that ended inside a call (its key reused): a reply still on its
  // way there would be taken as this call's, so it is closed, not used.
  sys_socket_t left = SYS_NO_SOCKET;
  if (sys_find_sock_in(&left, &mine) == 0) {
    const int saved = sys_errno();
    sys_close_sock_in(mine, left);
    sys_set_errno(saved);
  }
  *s = SYS_NO_SOCKET;

  // A negative time-out allows no wait, so no attempt could connect: the
  // call fails with the message of EINVAL, an argument out of range, before
  // any socket is made.
  if (sock_timeout < 0) {
    trace_negative_timeout(trace);
    sys_set_errno(EINVAL);
    err_text_set_errno(err_text, err_size);
    return SYS_ERR_GENERAL;
  }

  if (p.positions < 0) {
    p.positions = sys_failover_order(snapshot, p.order, &p.deferred);
    p.next = 0;
    for (int k = p.positions - p.deferred; k < p.positions; ++k) {
      trace_defer(trace, p.order[k], snapshot->ip[p.order[k]], snapshot->port[p.order[k]]);
    }
  }
  const int positions = p.positions;
  const int deferred = p.deferred;
  const int32_t stagger_ms = g_failover.stagger_ms;
  attempt_set live;
  int64_t next_start_us = 0;

  for (;;) {
    int64_t now_us = sys_monotonic_us();
    if (call_deadline_passed(deadline)) {
      // An attempt that the deadline gave less than a millisecond says
      // nothing about its server.
      for (int i = 0; i < live.n; ++i) {
        if (deadline->end_us - live.list[i].start_us >= DEADLINE_MARK_MIN_US) {
          live.list[i].trace.marked = sys_failover_mark(live.list[i].ip, live.list[i].port);
        }
      }
      live.close_range(0, live.n, trace, TRACE_TIMEOUT, 0, "deadline");
      p.deadline_ended = true;
      sys_set_last_error(sys_timeout_error());
      SYS_get_errno();
      break;
    }
    // Start the next positions: when nothing is under way, or when the
    // stagger has passed since the last start.
    while (p.next < positions && (live.n == 0 || (stagger_ms > 0 && now_us >= next_start_us))) {
      attempt a{};
      a.rank = p.next;
      a.trace.deferred = p.next >= positions - deferred;
      const start_result r =
          start_attempt(snapshot, p.order[p.next++], now_us, &a, s, err_text, err_size, trace);
      if (r == START_FATAL) {
        live.close_range(0, live.n, trace, TRACE_TIMEOUT, 0, "no socket for another attempt");
        return SYS_ERR_GENERAL;
      }
      if (r == START_PENDING) {
        live.list[live.n++] = a;
        next_start_us = now_us + int64_t{stagger_ms} * 1000;
      }
    }
    if (live.n == 0) break;

    // The wait ends at the first attempt's end, the next start or the
    // call's deadline, counted from the reading above.
    int64_t until = earliest_deadline(live);
    if (stagger_ms > 0 && p.next < positions && next_start_us < until) until = next_start_us;
    if (call_deadline_on(deadline) && deadline->end_us < until) until = deadline->end_us;
    sys_socket_t socks[SVR_MAX];
    bool done[SVR_MAX] = {};
    bool connected[SVR_MAX] = {};
    for (int i = 0; i < live.n; ++i) socks[i] = live.list[i].sock;
    const int ready = sys_sock_wait_connect(socks, live.n, now_us,
                                            until > now_us ? until - now_us : 0, done, connected);
    SYS_get_errno();
    if (ready < 0) {
      // The wait itself failed: every attempt it watched has failed.
      live.close_range(0, live.n, trace, TRACE_FAILED, sys_errno(), nullptr);
      live.n = 0;
      continue;
    }

    // In start order, so that of two attempts that connected in the same
    // wait the earlier one wins; the others close. Attempts still under way
    // move up in place. The clock is read once, when an attempt that has
    // not connected needs it.
    bool read_since_wait = false;
    auto now_after_wait = [&now_us, &read_since_wait] {
      if (!read_since_wait) now_us = sys_monotonic_us();
      read_since_wait = true;
      return now_us;
    };
    int kept = 0;
    for (int i = 0; i < live.n; ++i) {
      attempt a = live.list[i];
      if (done[i] && (connected[i] || finished_connected(a))) {
        const int connected_errno = stagger_ms > 0 ? a.connect_errno : sys_errno();
        trace_end(trace, &a, TRACE_CONNECTED, 0);
        // An attempt that started earlier and is still waiting was overtaken:
        // its server did not answer while a later one did, so it counts as
        // not answering, as if its wait had run out.
        for (int j = 0; j < kept; ++j) {
          live.list[j].trace.marked = sys_failover_mark(live.list[j].ip, live.list[j].port);
        }
        live.close_range(0, kept, trace, TRACE_OVERTAKEN, 0, nullptr);
        live.close_range(i + 1, live.n, trace, TRACE_TIMEOUT, 0, "an earlier attempt connected");
        sys_set_errno(connected_errno);
        sys_failover_forget(a.ip, a.port);
        *s = a.sock;
        p.slot = sys_register_sock_in(a.sock, mine);
        *recorded = p.slot >= 0;
        // The attempts that started after it were closed without failing:
        // a request sent again goes on with them.
        p.next = a.rank + 1;
        p.pos = a.trace.pos;
        p.ip = a.ip;
        p.port = a.port;
        return 0;
      }
      if (done[i]) {
        const int e = sys_errno();
        trace_end(trace, &a, failure_of(e), e);
        sys_sock_close(a.sock);
        next_start_us = now_after_wait();  // a failure starts the next attempt at once
      } else if (now_after_wait() >= a.deadline_us) {
        a.trace.marked = sys_failover_mark(a.ip, a.port);
        trace_end(trace, &a, TRACE_TIMEOUT, 0);
        sys_sock_close(a.sock);
        sys_set_last_error(sys_timeout_error());
        SYS_get_errno();
        next_start_us = now_us;
      } else {
        live.list[kept++] = a;
      }
    }
    live.n = kept;
  }

  err_text_set(err_text, err_size, NO_SERVER_TEXT);
  return SYS_ERR_GENERAL;
}
