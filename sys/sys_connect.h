// SPDX-License-Identifier: MIT
// Connection with failover: a call's connection step over the snapshot's
// servers, which records the connection in the call's entry. Results: 0, or
// -1 with the message in err_text.
#ifndef DOVI_SYS_CONNECT_H
#define DOVI_SYS_CONNECT_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_call_table.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_platform.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_transfer.h"

struct trace_ctx;
struct call_deadline;

// Where a call stands in its order of servers: the order is taken at the
// call's first connection step, and a later step (a request sent again after
// no reply) goes on with the positions not tried yet.
struct connect_progress {
  int order[SVR_MAX];
  int positions = -1;  // -1: no order taken yet
  int deferred = 0;    // how many at the end of order were moved back
  int next = 0;        // the first position of order not tried yet
  // The server connected to; a port of 0 when it was the thread's recorded
  // connection, whose server is not known.
  int pos = -1;
  uint32_t ip = 0;
  uint16_t port = 0;
  // The call's deadline ran out during the step: the caller reports the
  // stage that was under way.
  bool deadline_ended = false;
  // The call's entry in the call table, as admission gave it: the step's
  // sockets are held there. SYS_CALL_NONE outside a call: the connection is
  // recorded through the registry's operations.
  int call_entry = SYS_CALL_NONE;
  // The connection asked for Fast Open and its connect returned at once:
  // until a byte of the reply comes, its handshake may not have completed.
  bool fast_open = false;
  // The probes the call holds, one per entry of order (see
  // sys_failover_order); each ends with the step that tries it.
  failover_probe probes[SVR_MAX];
  // Set by the caller: a probe that another server's attempt overtook before
  // its verdict is kept open (below) instead of being closed, and the caller
  // ends it with SYS_settle_probe.
  bool keep_probe = false;
  sys_socket_t probe_sock = SYS_NO_SOCKET;
  failover_probe probe_kept;
  int probe_pos = 0;
  int64_t probe_start_us = 0;        // when its connect started
  int64_t probe_trace_start_us = 0;  // the trace's reading then
};

// On success *recorded tells whether the socket is recorded in the registry
// for the calling thread; one that is not must be closed by the caller.
// Each attempt is traced through trace (null: not traced). Every wait is
// bounded by what is left of deadline (null: none); progress (null: a fresh
// one of its own) carries the order from one step of a call to the next.
int SYS_connect_svr(sys_socket_t *s, const svr_table *snapshot, char *err_text, size_t err_size,
                    bool *recorded, const trace_ctx *trace = nullptr,
                    const call_deadline *deadline = nullptr, connect_progress *progress = nullptr);
// Ends the probe a connection step kept open, if any: with `wait`, it is
// given up to three times its server's last known connection time more
// (within the deadline) to give its verdict. One that connects clears its
// server's mark, one that is refused marks it so, and one still without a
// verdict leaves the mark armed for another retry delay. Leaves errno and
// the last socket error as they were.
void SYS_settle_probe(connect_progress *p, const trace_ctx *trace, const call_deadline *deadline,
                      bool wait);

// What the first receive of a reply on the connection of a step tells of
// its server, once the request was sent on it.
enum connection_silence {
  // The receive says nothing of the server: part of a reply came (the
  // server has answered), the call's deadline left it no time at all, or the
  // server is not known (the thread's recorded connection).
  SILENCE_NONE,
  // The server took the connection and the request and sent no byte of its
  // reply: it is marked as giving no reply.
  SILENCE_NO_REPLY,
  // A Fast Open connection whose handshake never completed (its SYN, which
  // carried the request, went unanswered or was refused): its server is
  // marked as failing to connect.
  SILENCE_NOT_CONNECTED,
};
// The first receive of a reply on s, the connection of p's step, failed
// having done what report says (errno as the receive left it). Judges the
// server and marks it; *marked tells whether the failover record took the
// mark.
connection_silence SYS_connection_unanswered(const connect_progress *p, sys_socket_t s,
                                             const transfer_report &report, bool *marked);
// The server of p's step sent its reply, or the start of it: its mark goes.
void SYS_connection_answered(const connect_progress *p);
// Whether a request that got no reply from the server of p's step goes on
// to the next server of the call's order: with DOVIRA_RESEND_UNANSWERED,
// while a server is left to try and the call's deadline leaves time.
bool SYS_connection_resend(const connect_progress *p, const call_deadline *deadline);

#endif
