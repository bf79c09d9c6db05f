// SPDX-License-Identifier: MIT
// Connection with failover: tries the snapshot's servers, each with a
// non-blocking connect and a wait bounded by the time-out, and records the
// first that accepts for the calling thread.
//
// The positions are tried in slot order, except that servers which did not
// answer recently come last (the failover record). One server is tried at a
// time; with a stagger set, a further server's attempt starts beside those
// under way each time the stagger passes without a connection, and at once
// after a failure. The first attempt that connects is the connection; the
// others are closed, and the servers of those it overtook are recorded as
// not answering.
//
// With hedging on, an attempt that has not connected after its server's
// hedge delay gets a second attempt to the same server beside it (a lost SYN
// then costs that delay, not TCP's own retransmission); the two share one
// wait. When both are still unanswered after twice the delay, the next
// server starts beside them, as a stagger would. An overtaken server is then
// recorded as not answering only when both its attempts went unanswered: one
// lost SYN marks nothing. A refusal is recorded as such.
//
// A server whose retry delay has passed is probed by one call at a time: that
// call tries it in its place and starts the next server beside it at once,
// so that the probe costs no wait.
//
// With a deadline for the call, no wait outlasts it: when it runs out, the
// attempts under way are closed and the step fails as if no server had
// answered. Their servers did not answer within the time the call allowed,
// so they are marked as a time-out marks them: otherwise, with a deadline
// shorter than the time-out, a silent first server would end every call.
#include "sys/sys_connect.h"

#include <cerrno>

#include "sys/sys_call_settings.h"
#include "sys/sys_call_table.h"
#include "sys/sys_deadline.h"
#include "sys/sys_err_text.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_status.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_trace.h"
#include "sys/sys_transfer.h"

namespace {

const char NO_SERVER_TEXT[] = "can't find any useful svr address";

// The least wait that the call's deadline must have allowed an attempt it
// ended for the attempt's server to be marked as not answering (counted from
// the attempt's start to the deadline, not by the clock's reading after a
// wait, which may oversleep).
constexpr int64_t DEADLINE_MARK_MIN_US = 1000;

// Attempts under way at once: one per position, and hedges while there is
// room for the positions not started yet.
constexpr int ATTEMPT_MAX = SYS_CONNECT_WAIT_MAX;
static_assert(ATTEMPT_MAX >= SVR_MAX, "every position must have room for its attempt");
// Attempts beside a server's first: a hedge, and one more when the call has
// no other server to try beside them.
constexpr int HEDGES_MAX = 2;

struct attempt {
  sys_socket_t sock;
  int entry;  // the call's entry, which holds the socket while it is open
  uint32_t ip;
  uint16_t port;
  int64_t start_us;     // when its connect started
  int64_t deadline_us;  // when its wait runs out
  int connect_errno;    // what the connect call left in errno
  // Asked for Fast Open, and its connect returned at once: the handshake
  // starts with the first send, and nothing is known of the server yet.
  bool fast_open;
  int rank;  // its server's place in the call's order
  trace_attempt trace;
};

// What a call knows of one server of its order (by rank) while it tries it.
struct server_run {
  int64_t hedge_delay_us = 0;
  int64_t hedge_at_us = 0;     // when its hedge starts; 0: none due
  int64_t escalate_at_us = 0;  // when the next server starts beside it; 0: none due
  int live = 0;                // its attempts under way
  bool started = false;
  bool hedged = false;   // its second attempt started
  int hedges = 0;        // the attempts beside its first
  bool verdict = false;  // marked, or connected: its probe (if any) has ended
};

// An attempt's socket, held in the call's entry from its opening to its
// closing, so that a fork child or an unload finds it there.
sys_socket_t open_attempt_sock(int entry) {
  const sys_socket_t s = sys_sock_create();
  if (s != SYS_NO_SOCKET) sys_call_attempt_opened(entry, s);
  return s;
}

void close_attempt_sock(int entry, sys_socket_t s) {
  sys_call_attempt_closed(entry, s);
  sys_sock_close(s);
}

trace_outcome failure_of(int e) { return sys_error_refused(e) ? TRACE_REFUSED : TRACE_FAILED; }

// Traces the end of an attempt.
void trace_end(const trace_ctx *t, attempt *a, trace_outcome outcome, int error) {
  a->trace.outcome = outcome;
  a->trace.error = error;
  trace_connect(t, a->trace);
}

// Marks the attempt's server with kind, for its trace too.
void mark_attempt(attempt *a, failover_mark_kind kind) {
  a->trace.marked = sys_failover_mark(a->ip, a->port, kind);
  a->trace.mark = kind == FAILOVER_REFUSED ? "refused" : "no_connect";
}

// Ends one attempt still under way and closes it, leaving errno as it was.
void close_attempt(attempt *a, const trace_ctx *t, trace_outcome outcome, const char *why) {
  const int saved = sys_errno();
  a->trace.closed = why;
  trace_end(t, a, outcome, 0);
  close_attempt_sock(a->entry, a->sock);
  sys_set_errno(saved);
}

// The attempts under way, in the order they started.
struct attempt_set {
  attempt list[ATTEMPT_MAX];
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
      close_attempt_sock(list[i].entry, list[i].sock);
    }
    sys_set_errno(saved);
  }
};

enum start_result { START_FAILED, START_PENDING, START_FATAL };

// Creates the socket of one position and starts its connect. A failure to
// create or set up a socket ends the whole call (START_FATAL, with the
// system message in err_text when it is given); a connect that fails at
// once ends only this attempt, and a refusal marks its server when
// mark_refusal says so. With fast_open the socket asks for TCP Fast Open
// (a platform that does not do it leaves a plain attempt).
start_result start_attempt(const svr_table *snapshot, int pos, int64_t now_us, attempt *a,
                           sys_socket_t *caller_var, char *err_text, size_t err_size,
                           const trace_ctx *trace, bool mark_refusal, bool fast_open) {
  SYS_select_svr(&a->ip, &a->port, snapshot, pos);
  a->trace.pos = pos;
  a->trace.ip = a->ip;
  a->trace.port = a->port;
  a->trace.start_us = trace_clock(trace);
  const sys_socket_t s = open_attempt_sock(a->entry);
  SYS_get_errno();
  *caller_var = s;
  if (s == SYS_NO_SOCKET) {
    trace_end(trace, a, TRACE_FAILED, sys_errno());
    if (err_text != nullptr) err_text_set_errno(err_text, err_size);
    return START_FATAL;
  }
  if (sys_sock_set_nonblocking(s) == -1) {
    SYS_get_errno();
    trace_end(trace, a, TRACE_FAILED, sys_errno());
    if (err_text != nullptr) err_text_set_errno(err_text, err_size);
    close_attempt_sock(a->entry, s);
    return START_FATAL;
  }
  const bool asked_fast_open = fast_open && sys_sock_set_fast_open(s) == 0;
  const int rc = sys_sock_connect(s, a->ip, a->port);
  SYS_get_errno();
  a->fast_open = asked_fast_open && rc == 0;
  a->trace.fast_open = a->fast_open;
  if (rc == -1 && !sys_error_not_ready(sys_errno())) {
    const int e = sys_errno();
    const trace_outcome outcome = failure_of(e);
    if (outcome == TRACE_REFUSED && mark_refusal) mark_attempt(a, FAILOVER_REFUSED);
    sys_failover_attempt_ended(a->ip, a->port);
    trace_end(trace, a, outcome, e);
    close_attempt_sock(a->entry, s);
    sys_set_errno(e);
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

// The earlier of t and a planned time (0: none).
int64_t earlier(int64_t t, int64_t planned_us) {
  return planned_us != 0 && planned_us < t ? planned_us : t;
}

// Ends the probes this step holds that have no verdict: one that was tried
// leaves its mark armed for another delay; one never tried (an earlier
// server connected) drops it, as a mark that ran out.
void end_probes(connect_progress *p, const server_run *run) {
  for (int k = 0; k < p->positions; ++k) {
    if (p->probes[k].id == 0) continue;
    if (!run[k].verdict) sys_failover_probe_end(p->probes[k], run[k].started);
    p->probes[k] = failover_probe{};
  }
}

// Keeps an overtaken probe's attempt open for SYS_settle_probe.
void keep_probe(connect_progress *p, const attempt &o) {
  p->probe_sock = o.sock;
  p->probe_kept = p->probes[o.rank];
  p->probe_pos = o.trace.pos;
  p->probe_start_us = o.start_us;
  p->probe_trace_start_us = o.trace.start_us;
}

// Starts the hedges that are due: a second attempt to the server of each
// first attempt that has not connected after its server's hedge delay, while
// the budget allows and there is room for the positions not started yet. A
// hedge that cannot get a socket ends nothing: the first goes on alone.
void start_hedges(attempt_set *live, server_run *run, const connect_progress &p,
                  const svr_table *snapshot, int64_t now_us, const trace_ctx *trace) {
  const int started = live->n;
  for (int i = 0; i < started; ++i) {
    const attempt &first = live->list[i];
    server_run &r = run[first.rank];
    if (first.trace.hedge || r.hedge_at_us == 0 || now_us < r.hedge_at_us) continue;
    r.hedge_at_us = 0;
    if (live->n + (p.positions - p.next) >= ATTEMPT_MAX) continue;
    if (!sys_failover_take_hedge(first.ip, first.port)) continue;
    trace_hedge(trace, first.trace.pos, first.ip, first.port, r.hedge_delay_us);
    const int saved = sys_errno();
    attempt h{};
    h.entry = first.entry;
    h.rank = first.rank;
    h.trace.deferred = first.trace.deferred;
    h.trace.probe = first.trace.probe;
    h.trace.hedge = true;
    sys_socket_t unused = SYS_NO_SOCKET;
    const start_result res = start_attempt(snapshot, first.trace.pos, now_us, &h, &unused, nullptr,
                                           0, trace, false, false);
    sys_set_errno(saved);
    if (res != START_PENDING) continue;
    h.deadline_us = first.deadline_us;  // the hedge shares its first attempt's wait
    r.hedged = true;
    ++r.live;
    live->list[live->n++] = h;
    // With no other server left to start beside the two, a third attempt
    // follows after another delay, within the same budget.
    if (++r.hedges < HEDGES_MAX && p.next >= p.positions) {
      r.hedge_at_us = now_us + r.hedge_delay_us;
    }
  }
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
  p.fast_open = false;
  // Outside a call, a connection recorded for this thread is closed, not
  // used: a reply still on its way there would be taken as this one's.
  // (Inside a call, admission closed what the call's entry held.)
  sys_socket_t left = SYS_NO_SOCKET;
  if (p.call_entry == SYS_CALL_NONE && SYS_find_sock(&left) == 0) {
    const int saved = sys_errno();
    SYS_close_sock(left);
    sys_set_errno(saved);
  }
  *s = SYS_NO_SOCKET;
  SYS_settle_probe(&p, trace, deadline, false);

  // A negative time-out allows no wait, so no attempt could connect: the
  // call fails with the message of EINVAL, an argument out of range, before
  // any socket is made.
  if (sock_timeout < 0) {
    trace_negative_timeout(trace);
    sys_set_errno(EINVAL);
    err_text_set_errno(err_text, err_size);
    return DOVI_SYS_FAILED;
  }

  if (p.positions < 0) {
    p.positions = sys_failover_order(snapshot, p.order, &p.deferred, p.probes);
    p.next = 0;
    for (int k = p.positions - p.deferred; k < p.positions; ++k) {
      trace_defer(trace, p.order[k], snapshot->ip[p.order[k]], snapshot->port[p.order[k]]);
    }
  }
  const int positions = p.positions;
  const int deferred = p.deferred;
  const int32_t stagger_ms = g_failover.stagger_ms;
  const bool hedging = g_failover.hedge_ms != 0;
  attempt_set live;
  server_run run[SVR_MAX];
  int64_t next_start_us = 0;
  // The next position starts at the next step, whatever the stagger: after
  // a failure, beside a probe, or past a server with two unanswered attempts.
  bool start_now = false;

  for (;;) {
    int64_t now_us = sys_monotonic_us();
    if (call_deadline_passed(deadline)) {
      // An attempt that the deadline gave less than a millisecond says
      // nothing about its server.
      for (int i = 0; i < live.n; ++i) {
        attempt &a = live.list[i];
        if (deadline->end_us - a.start_us >= DEADLINE_MARK_MIN_US && !run[a.rank].verdict) {
          mark_attempt(&a, FAILOVER_NO_CONNECT);
          run[a.rank].verdict = true;
        }
      }
      live.close_range(0, live.n, trace, TRACE_TIMEOUT, 0, "deadline");
      end_probes(&p, run);
      p.deadline_ended = true;
      sys_set_last_error(sys_timeout_error());
      SYS_get_errno();
      break;
    }
    if (hedging) start_hedges(&live, run, p, snapshot, now_us, trace);
    for (int i = 0; i < live.n; ++i) {
      server_run &r = run[live.list[i].rank];
      if (r.escalate_at_us == 0 || now_us < r.escalate_at_us) continue;
      r.escalate_at_us = 0;
      if (p.next <= live.list[i].rank + 1) start_now = true;
    }
    // Start the next positions: when nothing is under way, when one must
    // start now, or when the stagger has passed since the last start.
    while (p.next < positions &&
           (live.n == 0 || start_now || (stagger_ms > 0 && now_us >= next_start_us))) {
      attempt a{};
      a.entry = p.call_entry;
      a.rank = p.next;
      a.trace.deferred = p.next >= positions - deferred;
      a.trace.probe = p.probes[p.next].id != 0;
      server_run &r = run[p.next];
      r.started = true;
      // Only an attempt alone carries the request in its SYN: never one
      // beside another, nor a probe, which the next server joins at once.
      const bool fast_open = sys_fast_open_in_force() && live.n == 0 && !a.trace.probe;
      const start_result res = start_attempt(snapshot, p.order[p.next++], now_us, &a, s, err_text,
                                             err_size, trace, true, fast_open);
      if (res == START_FATAL) {
        live.close_range(0, live.n, trace, TRACE_TIMEOUT, 0, "no socket for another attempt");
        end_probes(&p, run);
        return DOVI_SYS_FAILED;
      }
      if (res == START_FAILED) {
        r.verdict = a.trace.marked;
        start_now = true;
        continue;
      }
      live.list[live.n++] = a;
      r.live = 1;
      next_start_us = now_us + int64_t{stagger_ms} * 1000;
      if (hedging) {
        r.hedge_delay_us = sys_failover_hedge_delay_us(a.ip, a.port);
        r.hedge_at_us = now_us + r.hedge_delay_us;
        r.escalate_at_us = now_us + 2 * r.hedge_delay_us;
      }
      // A probe starts the next server beside it at once: it costs no wait.
      start_now = a.trace.probe;
    }
    start_now = false;
    if (live.n == 0) break;

    // The wait ends at the first attempt's end, the next start, a hedge or
    // the call's deadline, counted from the reading above.
    int64_t until = earliest_deadline(live);
    if (stagger_ms > 0 && p.next < positions && next_start_us < until) until = next_start_us;
    for (int i = 0; i < live.n; ++i) {
      until = earlier(until, run[live.list[i].rank].hedge_at_us);
      if (p.next < positions) until = earlier(until, run[live.list[i].rank].escalate_at_us);
    }
    if (call_deadline_on(deadline) && deadline->end_us < until) until = deadline->end_us;
    sys_socket_t socks[ATTEMPT_MAX];
    bool done[ATTEMPT_MAX] = {};
    bool connected[ATTEMPT_MAX] = {};
    for (int i = 0; i < live.n; ++i) socks[i] = live.list[i].sock;
    const int ready = sys_sock_wait_connect(socks, live.n, now_us,
                                            until > now_us ? until - now_us : 0, done, connected);
    SYS_get_errno();
    if (ready < 0) {
      // The wait itself failed: every attempt it watched has failed.
      live.close_range(0, live.n, trace, TRACE_FAILED, sys_errno(), nullptr);
      for (int i = 0; i < live.n; ++i) run[live.list[i].rank].live = 0;
      live.n = 0;
      continue;
    }

    // In start order, so that of two attempts that connected in the same
    // wait the earlier one wins; the others close. Attempts still under way
    // move up in place. The clock is read once, when it is needed.
    bool read_since_wait = false;
    auto now_after_wait = [&now_us, &read_since_wait] {
      if (!read_since_wait) now_us = sys_monotonic_us();
      read_since_wait = true;
      return now_us;
    };
    int kept = 0;
    for (int i = 0; i < live.n; ++i) {
      attempt a = live.list[i];
      server_run &r = run[a.rank];
      if (done[i] && (connected[i] || finished_connected(a))) {
        const int connected_errno = stagger_ms > 0 || live.n > 1 ? a.connect_errno : sys_errno();
        trace_end(trace, &a, TRACE_CONNECTED, 0);
        r.verdict = true;
        // The others: an attempt to a server earlier in the order that is
        // still waiting was overtaken. Its server did not answer while a
        // later one did, so it counts as not answering, as if its wait had
        // run out; with hedging, only when its second attempt went
        // unanswered too. Those to later servers, and the other attempt to
        // this one, are closed without failing.
        for (int j = 0; j < live.n; ++j) {
          if (j == i || (j >= kept && j < i)) continue;
          attempt &o = live.list[j];
          server_run &ro = run[o.rank];
          if (o.rank == a.rank) {
            close_attempt(&o, trace, TRACE_OVERTAKEN, "the other attempt to its server connected");
          } else if (o.rank < a.rank) {
            if (!ro.verdict && (!hedging || ro.hedged)) {
              mark_attempt(&o, FAILOVER_NO_CONNECT);
              ro.verdict = true;
            }
            if (!ro.verdict && o.trace.probe && p.keep_probe && p.probe_sock == SYS_NO_SOCKET) {
              keep_probe(&p, o);
              ro.verdict = true;  // the kept attempt ends the probe
              continue;
            }
            close_attempt(&o, trace, TRACE_OVERTAKEN, nullptr);
          } else {
            close_attempt(&o, trace, TRACE_TIMEOUT, "an earlier attempt connected");
          }
        }
        // A Fast Open attempt has not met its server yet: the exchange tells.
        if (!a.fast_open) sys_failover_connected(a.ip, a.port, now_after_wait() - a.start_us);
        if (a.trace.hedge) sys_failover_hedge_won(a.ip, a.port);
        p.fast_open = a.fast_open;
        end_probes(&p, run);
        sys_set_errno(connected_errno);
        *s = a.sock;
        *recorded = p.call_entry == SYS_CALL_NONE ? SYS_register_sock(a.sock) == 0
                                                  : sys_call_record(p.call_entry, a.sock);
        // The attempts to later servers were closed without failing: a
        // request sent again goes on with them.
        p.next = a.rank + 1;
        p.pos = a.trace.pos;
        p.ip = a.ip;
        p.port = a.port;
        return 0;
      }
      if (done[i]) {
        const int e = sys_errno();
        --r.live;
        if (!a.trace.hedge) r.hedge_at_us = 0;
        if (r.live == 0) {
          r.escalate_at_us = 0;
          if (sys_error_refused(e)) mark_attempt(&a, FAILOVER_REFUSED);
          r.verdict = r.verdict || a.trace.marked;
        }
        sys_failover_attempt_ended(a.ip, a.port);
        trace_end(trace, &a, failure_of(e), e);
        close_attempt_sock(a.entry, a.sock);
        sys_set_errno(e);
        next_start_us = now_after_wait();  // a failure starts the next attempt at once
        start_now = true;
      } else if (now_after_wait() >= a.deadline_us) {
        // The attempts to one server share a wait, so they run out together:
        // the first of them marks it.
        --r.live;
        if (!r.verdict) mark_attempt(&a, FAILOVER_NO_CONNECT);
        r.verdict = true;
        r.hedge_at_us = 0;
        r.escalate_at_us = 0;
        sys_failover_attempt_ended(a.ip, a.port);
        trace_end(trace, &a, TRACE_TIMEOUT, 0);
        close_attempt_sock(a.entry, a.sock);
        sys_set_last_error(sys_timeout_error());
        SYS_get_errno();
        next_start_us = now_us;
        start_now = true;
      } else {
        live.list[kept++] = a;
      }
    }
    live.n = kept;
  }

  end_probes(&p, run);
  err_text_set(err_text, err_size, NO_SERVER_TEXT);
  return DOVI_SYS_FAILED;
}

void SYS_settle_probe(connect_progress *p, const trace_ctx *trace, const call_deadline *deadline,
                      bool wait) {
  if (p->probe_sock == SYS_NO_SOCKET) return;
  const int saved_errno = sys_errno();
  const int saved_last = sys_last_error();
  const failover_probe probe = p->probe_kept;
  const sys_socket_t sock = p->probe_sock;
  p->probe_sock = SYS_NO_SOCKET;
  p->probe_kept = failover_probe{};
  int64_t now_us = sys_monotonic_us();
  int64_t extra_us = wait ? 3 * sys_failover_connect_us(probe.ip, probe.port) : 0;
  if (call_deadline_on(deadline)) {
    const int64_t left_us = deadline->end_us - now_us;
    if (left_us < extra_us) extra_us = left_us > 0 ? left_us : 0;
  }
  bool done = false;
  bool connected = false;
  const int ready = sys_sock_wait_connect(&sock, 1, now_us, extra_us, &done, &connected);
  SYS_get_errno();
  attempt a{};
  a.entry = p->call_entry;
  a.sock = sock;
  a.ip = probe.ip;
  a.port = probe.port;
  a.trace.pos = p->probe_pos;
  a.trace.ip = probe.ip;
  a.trace.port = probe.port;
  a.trace.start_us = p->probe_trace_start_us;
  a.trace.probe = true;
  if (ready > 0 && done && (connected || finished_connected(a))) {
    now_us = sys_monotonic_us();
    sys_failover_connected(probe.ip, probe.port, now_us - p->probe_start_us);
    a.trace.closed = "another server served the call";
    trace_end(trace, &a, TRACE_CONNECTED, 0);
  } else if (ready > 0 && done) {
    const int e = sys_errno();
    if (sys_error_refused(e)) mark_attempt(&a, FAILOVER_REFUSED);
    if (!a.trace.marked) sys_failover_probe_end(probe, true);
    trace_end(trace, &a, failure_of(e), e);
  } else {
    sys_failover_probe_end(probe, true);
    a.trace.closed = "no verdict";
    trace_end(trace, &a, TRACE_OVERTAKEN, 0);
  }
  close_attempt_sock(a.entry, sock);
  sys_set_last_error(saved_last);
  sys_set_errno(saved_errno);
}
