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

// Every socket of an attempt is made here, and closed here whatever became
// of it (connected, failed, overtaken, timed out, a kept probe settled): the
// call's entry holds it from its opening to its closing, so that a fork
// child or an unload finds it there.
sys_socket_t attempt_sock_open(const connect_progress &p) {
  const sys_socket_t s = sys_sock_create();
  if (s != SYS_NO_SOCKET) sys_call_attempt_opened(p.call_entry, s);
  return s;
}

void attempt_sock_close(const connect_progress &p, sys_socket_t s) {
  sys_call_attempt_closed(p.call_entry, s);
  sys_sock_close(s);
}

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

// The attempts under way, in the order they started.
struct attempt_set {
  attempt list[ATTEMPT_MAX];
  int n = 0;
};

// One connection step: what it works on, the attempts under way and what
// it knows of each server of the call's order.
struct connect_step {
  connect_progress *p = nullptr;
  const svr_table *snapshot = nullptr;
  const trace_ctx *trace = nullptr;
  const call_deadline *deadline = nullptr;
  char *err_text = nullptr;
  size_t err_size = 0;
  // The caller's socket: the latest position's attempt, until one connects.
  sys_socket_t *s = nullptr;
  int32_t stagger_ms = 0;
  bool hedging = false;
  attempt_set live;
  server_run run[SVR_MAX];
  int64_t now_us = 0;  // the clock's latest reading
  int64_t next_start_us = 0;
  // The next position starts at the next step, whatever the stagger: after
  // a failure, beside a probe, or past a server with two unanswered attempts.
  bool start_now = false;
  bool read_since_wait = false;

  // The clock after a wait, read once, when it is needed.
  int64_t now_after_wait() {
    if (!read_since_wait) now_us = sys_monotonic_us();
    read_since_wait = true;
    return now_us;
  }
};

// Ends one attempt still under way and closes it, leaving errno as it was.
void close_attempt(const connect_step &st, attempt *a, trace_outcome outcome, const char *why) {
  const int saved = sys_errno();
  a->trace.closed = why;
  trace_end(st.trace, a, outcome, 0);
  attempt_sock_close(*st.p, a->sock);
  sys_set_errno(saved);
}

// Ends every attempt under way with the given outcome for the trace (`why`
// says why one still under way was given up) and closes them, leaving errno
// as it was.
void close_all(const connect_step &st, attempt_set *live, trace_outcome outcome, int error,
               const char *why) {
  const int saved = sys_errno();
  for (int i = 0; i < live->n; ++i) {
    live->list[i].trace.closed = why;
    trace_end(st.trace, &live->list[i], outcome, error);
    attempt_sock_close(*st.p, live->list[i].sock);
  }
  sys_set_errno(saved);
}

enum start_result { START_FAILED, START_PENDING, START_FATAL };

// Creates the socket of one position and starts its connect. A failure to
// create or set up a socket ends the whole call (START_FATAL, with the
// system message in the error text); a connect that fails at once ends only
// this attempt, and a refusal marks its server. A hedge (a->trace.hedge)
// writes no error text, is not the caller's socket and marks nothing. With
// fast_open the socket asks for TCP Fast Open (a platform that does not do
// it leaves a plain attempt).
start_result start_attempt(const connect_step &st, int pos, attempt *a, bool fast_open) {
  const bool first = !a->trace.hedge;
  SYS_select_svr(&a->ip, &a->port, st.snapshot, pos);
  a->trace.pos = pos;
  a->trace.ip = a->ip;
  a->trace.port = a->port;
  a->trace.start_us = trace_clock(st.trace);
  const sys_socket_t s = attempt_sock_open(*st.p);
  SYS_get_errno();
  if (first) *st.s = s;
  if (s == SYS_NO_SOCKET) {
    trace_end(st.trace, a, TRACE_FAILED, sys_errno());
    if (first && st.err_text != nullptr) err_text_set_errno(st.err_text, st.err_size);
    return START_FATAL;
  }
  if (sys_sock_set_nonblocking(s) == -1) {
    SYS_get_errno();
    trace_end(st.trace, a, TRACE_FAILED, sys_errno());
    if (first && st.err_text != nullptr) err_text_set_errno(st.err_text, st.err_size);
    attempt_sock_close(*st.p, s);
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
    if (outcome == TRACE_REFUSED && first) mark_attempt(a, FAILOVER_REFUSED);
    sys_failover_attempt_ended(a->ip, a->port);
    trace_end(st.trace, a, outcome, e);
    attempt_sock_close(*st.p, s);
    sys_set_errno(e);
    return START_FAILED;
  }
  a->sock = s;
  a->start_us = st.now_us;
  a->deadline_us = st.now_us + int64_t{sock_timeout} * 1000000;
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
void start_hedges(connect_step &st) {
  attempt_set *live = &st.live;
  server_run *run = st.run;
  const connect_progress &p = *st.p;
  const int64_t now_us = st.now_us;
  const int started = live->n;
  for (int i = 0; i < started; ++i) {
    const attempt &first = live->list[i];
    server_run &r = run[first.rank];
    if (first.trace.hedge || r.hedge_at_us == 0 || now_us < r.hedge_at_us) continue;
    r.hedge_at_us = 0;
    if (live->n + (p.positions - p.next) >= ATTEMPT_MAX) continue;
    if (!sys_failover_take_hedge(first.ip, first.port)) continue;
    trace_hedge(st.trace, first.trace.pos, first.ip, first.port, r.hedge_delay_us);
    const int saved = sys_errno();
    attempt h{};
    h.rank = first.rank;
    h.trace.deferred = first.trace.deferred;
    h.trace.probe = first.trace.probe;
    h.trace.hedge = true;
    const start_result res = start_attempt(st, first.trace.pos, &h, false);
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

// The call's deadline has run out: the attempts under way are closed and
// the step fails as if no server had answered. An attempt that the deadline
// gave less than a millisecond says nothing about its server.
void end_at_deadline(connect_step &st) {
  for (int i = 0; i < st.live.n; ++i) {
    attempt &a = st.live.list[i];
    if (st.deadline->end_us - a.start_us >= DEADLINE_MARK_MIN_US && !st.run[a.rank].verdict) {
      mark_attempt(&a, FAILOVER_NO_CONNECT);
      st.run[a.rank].verdict = true;
    }
  }
  close_all(st, &st.live, TRACE_TIMEOUT, 0, "deadline");
  end_probes(st.p, st.run);
  st.p->deadline_ended = true;
  sys_set_last_error(sys_timeout_error());
  SYS_get_errno();
}

// A server whose attempts went unanswered for twice its hedge delay has the
// next server start beside them.
void note_escalations(connect_step &st) {
  for (int i = 0; i < st.live.n; ++i) {
    server_run &r = st.run[st.live.list[i].rank];
    if (r.escalate_at_us == 0 || st.now_us < r.escalate_at_us) continue;
    r.escalate_at_us = 0;
    if (st.p->next <= st.live.list[i].rank + 1) st.start_now = true;
  }
}

// Starts the next positions: when nothing is under way, when one must start
// now, or when the stagger has passed since the last start. False when a
// socket could not be made: the step then fails with its attempts closed.
bool start_positions(connect_step &st) {
  connect_progress &p = *st.p;
  while (p.next < p.positions &&
         (st.live.n == 0 || st.start_now || (st.stagger_ms > 0 && st.now_us >= st.next_start_us))) {
    attempt a{};
    a.rank = p.next;
    a.trace.deferred = p.next >= p.positions - p.deferred;
    a.trace.probe = p.probes[p.next].id != 0;
    server_run &r = st.run[p.next];
    r.started = true;
    // Only an attempt alone carries the request in its SYN: never one
    // beside another, nor a probe, which the next server joins at once.
    const bool fast_open = sys_fast_open_in_force() && st.live.n == 0 && !a.trace.probe;
    const start_result res = start_attempt(st, p.order[p.next++], &a, fast_open);
    if (res == START_FATAL) {
      close_all(st, &st.live, TRACE_TIMEOUT, 0, "no socket for another attempt");
      end_probes(&p, st.run);
      return false;
    }
    if (res == START_FAILED) {
      r.verdict = a.trace.marked;
      st.start_now = true;
      continue;
    }
    st.live.list[st.live.n++] = a;
    r.live = 1;
    st.next_start_us = st.now_us + int64_t{st.stagger_ms} * 1000;
    if (st.hedging) {
      r.hedge_delay_us = sys_failover_hedge_delay_us(a.ip, a.port);
      r.hedge_at_us = st.now_us + r.hedge_delay_us;
      r.escalate_at_us = st.now_us + 2 * r.hedge_delay_us;
    }
    // A probe starts the next server beside it at once: it costs no wait.
    st.start_now = a.trace.probe;
  }
  st.start_now = false;
  return true;
}

// Waits for the attempts under way: until the first one's wait ends, the
// next start, a hedge or the call's deadline, counted from the step's clock
// reading. False when the wait itself failed: every attempt it watched has
// then failed, and is closed.
bool wait_attempts(connect_step &st, bool *done, bool *connected) {
  const connect_progress &p = *st.p;
  int64_t until = earliest_deadline(st.live);
  if (st.stagger_ms > 0 && p.next < p.positions && st.next_start_us < until) {
    until = st.next_start_us;
  }
  for (int i = 0; i < st.live.n; ++i) {
    until = earlier(until, st.run[st.live.list[i].rank].hedge_at_us);
    if (p.next < p.positions) until = earlier(until, st.run[st.live.list[i].rank].escalate_at_us);
  }
  if (call_deadline_on(st.deadline) && st.deadline->end_us < until) until = st.deadline->end_us;
  sys_socket_t socks[ATTEMPT_MAX];
  for (int i = 0; i < st.live.n; ++i) socks[i] = st.live.list[i].sock;
  const int ready = sys_sock_wait_connect(
      socks, st.live.n, st.now_us, until > st.now_us ? until - st.now_us : 0, done, connected);
  SYS_get_errno();
  st.read_since_wait = false;
  if (ready >= 0) return true;
  close_all(st, &st.live, TRACE_FAILED, sys_errno(), nullptr);
  for (int i = 0; i < st.live.n; ++i) st.run[st.live.list[i].rank].live = 0;
  st.live.n = 0;
  return false;
}

// Closes the attempts beside a, which connected (list index i; those before
// `kept` have moved up in place, those from kept up to i are stale copies).
// An attempt to a server earlier in the order that is still waiting was
// overtaken: its server did not answer while a later one did, so it counts
// as not answering, as if its wait had run out; with hedging, only when its
// second attempt went unanswered too. Those to later servers, and the other
// attempt to a's, are closed without failing.
void close_others(connect_step &st, const attempt &a, int i, int kept) {
  connect_progress &p = *st.p;
  for (int j = 0; j < st.live.n; ++j) {
    if (j == i || (j >= kept && j < i)) continue;
    attempt &o = st.live.list[j];
    server_run &ro = st.run[o.rank];
    if (o.rank == a.rank) {
      close_attempt(st, &o, TRACE_OVERTAKEN, "the other attempt to its server connected");
    } else if (o.rank < a.rank) {
      if (!ro.verdict && (!st.hedging || ro.hedged)) {
        mark_attempt(&o, FAILOVER_NO_CONNECT);
        ro.verdict = true;
      }
      if (!ro.verdict && o.trace.probe && p.keep_probe && p.probe_sock == SYS_NO_SOCKET) {
        keep_probe(&p, o);
        ro.verdict = true;  // the kept attempt ends the probe
        continue;
      }
      close_attempt(st, &o, TRACE_OVERTAKEN, nullptr);
    } else {
      close_attempt(st, &o, TRACE_TIMEOUT, "an earlier attempt connected");
    }
  }
}

// The attempt at list index i connected: it is the step's connection, and
// the others close.
void take_connection(connect_step &st, int i, int kept) {
  connect_progress &p = *st.p;
  attempt a = st.live.list[i];
  const int connected_errno = st.stagger_ms > 0 || st.live.n > 1 ? a.connect_errno : sys_errno();
  trace_end(st.trace, &a, TRACE_CONNECTED, 0);
  st.run[a.rank].verdict = true;
  close_others(st, a, i, kept);
  // A Fast Open attempt has not met its server yet: the exchange tells.
  if (!a.fast_open) sys_failover_connected(a.ip, a.port, st.now_after_wait() - a.start_us);
  if (a.trace.hedge) sys_failover_hedge_won(a.ip, a.port);
  p.fast_open = a.fast_open;
  end_probes(&p, st.run);
  sys_set_errno(connected_errno);
  // The attempts to later servers were closed without failing: a request
  // sent again goes on with them.
  p.next = a.rank + 1;
  p.pos = a.trace.pos;
  p.ip = a.ip;
  p.port = a.port;
}

// An attempt whose wait reported it failed; the next one starts at once.
void attempt_failed(connect_step &st, attempt *a) {
  const int e = sys_errno();
  server_run &r = st.run[a->rank];
  --r.live;
  if (!a->trace.hedge) r.hedge_at_us = 0;
  if (r.live == 0) {
    r.escalate_at_us = 0;
    if (sys_error_refused(e)) mark_attempt(a, FAILOVER_REFUSED);
    r.verdict = r.verdict || a->trace.marked;
  }
  sys_failover_attempt_ended(a->ip, a->port);
  trace_end(st.trace, a, failure_of(e), e);
  attempt_sock_close(*st.p, a->sock);
  sys_set_errno(e);
  st.next_start_us = st.now_after_wait();
  st.start_now = true;
}

// An attempt whose wait ran out. The attempts to one server share a wait, so
// they run out together: the first of them marks it.
void attempt_timed_out(connect_step &st, attempt *a) {
  server_run &r = st.run[a->rank];
  --r.live;
  if (!r.verdict) mark_attempt(a, FAILOVER_NO_CONNECT);
  r.verdict = true;
  r.hedge_at_us = 0;
  r.escalate_at_us = 0;
  sys_failover_attempt_ended(a->ip, a->port);
  trace_end(st.trace, a, TRACE_TIMEOUT, 0);
  attempt_sock_close(*st.p, a->sock);
  sys_set_last_error(sys_timeout_error());
  SYS_get_errno();
  st.next_start_us = st.now_us;
  st.start_now = true;
}

// Judges each attempt after the wait, in start order, so that of two
// attempts that connected in the same wait the earlier one wins. Attempts
// still under way move up in place. Returns the one that connected, or null.
const attempt *judge_attempts(connect_step &st, const bool *done, const bool *connected) {
  int kept = 0;
  for (int i = 0; i < st.live.n; ++i) {
    attempt a = st.live.list[i];
    if (done[i] && (connected[i] || finished_connected(a))) {
      take_connection(st, i, kept);
      return &st.live.list[i];
    }
    if (done[i]) {
      attempt_failed(st, &a);
    } else if (st.now_after_wait() >= a.deadline_us) {
      attempt_timed_out(st, &a);
    } else {
      st.live.list[kept++] = a;
    }
  }
  st.live.n = kept;
  return nullptr;
}

// Runs the step's attempts until one connects (returned), or none is left
// or the call's deadline ends them (null, with the reason in the error
// text). Kept out of line: inlined into the exchange, its steps' locals
// would add some 2 KB to the stack of every request.
__attribute__((noinline)) const attempt *run_attempts(connect_step &st) {
  for (;;) {
    st.now_us = sys_monotonic_us();
    if (call_deadline_passed(st.deadline)) {
      end_at_deadline(st);
      break;
    }
    if (st.hedging) start_hedges(st);
    note_escalations(st);
    if (!start_positions(st)) return nullptr;
    if (st.live.n == 0) break;
    bool done[ATTEMPT_MAX] = {};
    bool connected[ATTEMPT_MAX] = {};
    if (!wait_attempts(st, done, connected)) continue;
    const attempt *won = judge_attempts(st, done, connected);
    if (won != nullptr) return won;
  }
  end_probes(st.p, st.run);
  err_text_set(st.err_text, st.err_size, NO_SERVER_TEXT);
  return nullptr;
}

// The order of servers is taken at a call's first step; later steps go on
// with it.
void take_order(connect_progress *p, const svr_table *snapshot, const trace_ctx *trace) {
  if (p->positions >= 0) return;
  p->positions = sys_failover_order(snapshot, p->order, &p->deferred, p->probes);
  p->next = 0;
  for (int k = p->positions - p->deferred; k < p->positions; ++k) {
    trace_defer(trace, p->order[k], snapshot->ip[p->order[k]], snapshot->port[p->order[k]]);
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

  take_order(&p, snapshot, trace);
  connect_step st;
  st.p = &p;
  st.snapshot = snapshot;
  st.trace = trace;
  st.deadline = deadline;
  st.err_text = err_text;
  st.err_size = err_size;
  st.s = s;
  st.stagger_ms = g_failover.stagger_ms;
  st.hedging = g_failover.hedge_ms != 0;
  const attempt *won = run_attempts(st);
  if (won == nullptr) return DOVI_SYS_FAILED;
  *s = won->sock;
  *recorded = p.call_entry == SYS_CALL_NONE ? SYS_register_sock(won->sock) == 0
                                            : sys_call_record(p.call_entry, won->sock);
  return 0;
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
  attempt_sock_close(*p, sock);
  sys_set_last_error(saved_last);
  sys_set_errno(saved_errno);
}

connection_silence SYS_connection_unanswered(const connect_progress *p, sys_socket_t s,
                                             const transfer_report &report, bool *marked) {
  *marked = false;
  if (p->port == 0) return SILENCE_NONE;
  // A Fast Open connection that got no byte may never have connected: that
  // is a connection failure of its server.
  if (p->fast_open && report.moved == 0) {
    const bool refused = sys_error_refused(sys_errno());
    if (refused || sys_sock_handshake_done(s) == 0) {
      *marked = sys_failover_mark(p->ip, p->port, refused ? FAILOVER_REFUSED : FAILOVER_NO_CONNECT);
      return SILENCE_NOT_CONNECTED;
    }
  }
  if (report.moved > 0) {
    sys_failover_answered(p->ip, p->port);
    return SILENCE_NONE;
  }
  // No byte of the reply: the server accepted and did not answer, within
  // the time-out or the time the call's deadline left it. A deadline that
  // left it no time at all says nothing about the server.
  if (report.timed_out && report.waited_us == 0) return SILENCE_NONE;
  *marked = sys_failover_mark(p->ip, p->port, FAILOVER_NO_REPLY);
  return SILENCE_NO_REPLY;
}

void SYS_connection_answered(const connect_progress *p) {
  if (p->port != 0) sys_failover_answered(p->ip, p->port);
}

bool SYS_connection_resend(const connect_progress *p, const call_deadline *deadline) {
  return g_call.resend_unanswered != 0 && p->next < p->positions && !call_deadline_passed(deadline);
}
