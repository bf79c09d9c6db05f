// SPDX-License-Identifier: MIT
// The failover settings and record: which servers did not answer lately,
// their connection times and hedge budgets, and the probes of marked servers.
#ifndef DOVI_SYS_FAILOVER_RECORD_H
#define DOVI_SYS_FAILOVER_RECORD_H

#include <cstdint>

#include "sys/sys_platform.h"
#include "sys/sys_setting_state.h"
#include "sys/sys_svr_table.h"

// A marked server's probe, leased to one call: the server and the lease's
// number (0: none).
struct failover_probe {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t id = 0;
};

// DOVIRA_RETRY_DELAY: seconds for which a server that did not answer is
// tried after the others (0 to 3600, default 10; 0 keeps slot order).
// DOVIRA_CONNECT_STAGGER_MS: milliseconds after which a further attempt
// starts beside one that has not connected yet (1 to 60000; 0, the default,
// keeps one attempt at a time). DOVIRA_CONNECT_HEDGE_MS: milliseconds after
// which a second attempt to the same server starts beside one that has not
// connected (1 to 60000; 0 turns hedging off; unset, adaptive). All are read
// once at start-up.
constexpr int32_t RETRY_DELAY_DEFAULT = 10;
constexpr int32_t RETRY_DELAY_MAX = 3600;
constexpr int32_t CONNECT_STAGGER_MAX = 60000;
constexpr int32_t CONNECT_HEDGE_MAX = 60000;
constexpr int32_t CONNECT_HEDGE_ADAPTIVE = -1;

struct failover_settings {
  int32_t retry_delay_s;
  int32_t stagger_ms;
  sys_setting_state retry_delay_state;
  sys_setting_state stagger_state;
  int32_t hedge_ms;  // CONNECT_HEDGE_ADAPTIVE, 0 (off) or a fixed delay
  sys_setting_state hedge_state;
};

// Written only at start-up, read without a lock afterwards.
extern failover_settings g_failover;
extern sys_lock failover_lock;  // the record

// The record of servers that did not answer, and of their connection times.
// Process wide, of fixed size, emptied at start-up.
void sys_failover_reset();
// Fills order with the positions a call tries: the snapshot's non-empty
// positions below min(count, SVR_MAX) in slot order, except that those whose
// server did not answer within the last retry delay come after all others,
// keeping their order. Returns how many; *deferred is how many of them, at
// the end of order, were moved back. With probes (one per entry of order),
// a server whose delay has passed and whose probe no other call holds is
// leased to this call (probes[k] names it, in its own place); one whose
// probe another call holds stays at the back. Without probes no lease is
// taken and such a server is in its own place.
int sys_failover_order(const svr_table *snapshot, int *order, int *deferred,
                       failover_probe *probes = nullptr);
// Why a server is marked: it refused the connection, its connection attempt
// ran out its wait, or it accepted the connection and sent no byte of its
// reply. Ordered: a server marked again keeps the later kind of the two, and
// only what disproves a kind clears it.
enum failover_mark_kind { FAILOVER_REFUSED, FAILOVER_NO_CONNECT, FAILOVER_NO_REPLY };
// Marks ip:port (ending a probe of it). False when the record is off (a
// retry delay of 0) and nothing was marked.
bool sys_failover_mark(uint32_t ip_net, uint16_t port_net,
                       failover_mark_kind kind = FAILOVER_NO_CONNECT);
// A probe ended without a verdict: with rearm, its mark stands for another
// retry delay; without, the mark is dropped (the probe was never tried, as
// an earlier server connected). Nothing when the lease is no longer held.
void sys_failover_probe_end(const failover_probe &probe, bool rearm);
// ip:port accepted a connection: clears a mark of FAILOVER_REFUSED or
// FAILOVER_NO_CONNECT.
void sys_failover_forget(uint32_t ip_net, uint16_t port_net);
// ip:port sent (part of) a reply: clears its mark of either kind.
void sys_failover_answered(uint32_t ip_net, uint16_t port_net);
// ip:port accepted a connection that took took_us: sys_failover_forget, and
// the server's connection time and hedge budget are kept up to date.
void sys_failover_connected(uint32_t ip_net, uint16_t port_net, int64_t took_us);
// The smoothed connection time of ip:port in microseconds; 0 when none is
// known.
int64_t sys_failover_connect_us(uint32_t ip_net, uint16_t port_net);
// An attempt to ip:port ended without connecting: it counts in the budget.
void sys_failover_attempt_ended(uint32_t ip_net, uint16_t port_net);
// After how long a second attempt to ip:port starts beside one that has not
// connected (microseconds); 0 when hedging is off.
int64_t sys_failover_hedge_delay_us(uint32_t ip_net, uint16_t port_net);
// A hedge to ip:port connected before its first attempt: its cost goes back
// to the budget.
void sys_failover_hedge_won(uint32_t ip_net, uint16_t port_net);
// Takes one hedge from ip:port's budget; false when it is spent.
bool sys_failover_take_hedge(uint32_t ip_net, uint16_t port_net);

#endif
