// SPDX-License-Identifier: MIT
// The record of servers that did not answer: a server whose connection
// attempt ran out its wait, or that accepted a connection and sent no byte of
// its reply, is tried after every other server for the retry delay, so that
// one silent server costs one wait, not one per call. A refusal marks nothing
// (it costs nothing to try again), nor does a reply that arrives but fails
// its tests. Each mark keeps its kind: a connection clears a mark of a
// connection that ran out, while only a reply clears a mark of a server that
// gave none (it still accepts connections while it hangs). The kinds are
// ordered, and a server marked again keeps the higher of the two. Once the
// delay has passed, the mark is dropped and the server is tried in its own
// place again.
//
// The table is small and fixed; a short lock guards it, never held across a
// wait. While nothing is marked, a call reads one counter and takes no lock.
#include <atomic>

#include "sys/sys_socket.h"

sys_lock failover_lock;

namespace {

// Enough for the ten slots and a few gateway addresses that changed.
constexpr int RECORD_MAX = 32;

struct record_entry {
  uint32_t ip;      // network order
  uint16_t port;    // network order; 0 marks a free entry
  int64_t mark_us;  // when the server was marked
  failover_mark_kind kind;
};

record_entry g_record[RECORD_MAX];
std::atomic<int> g_marked{0};

bool same(const record_entry &e, uint32_t ip, uint16_t port) {
  return e.port != 0 && e.ip == ip && e.port == port;
}

// Drops the marks that are older than the retry delay. Holds failover_lock.
void drop_expired(int64_t now_us) {
  const int64_t delay_us = int64_t{g_failover.retry_delay_s} * 1000000;
  for (record_entry &e : g_record) {
    if (e.port != 0 && now_us - e.mark_us >= delay_us) {
      e.port = 0;
      g_marked.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

void sys_failover_reset() {
  for (record_entry &e : g_record) e = record_entry{0, 0, 0, FAILOVER_NO_CONNECT};
  g_marked.store(0, std::memory_order_relaxed);
}

int sys_failover_order(const svr_table *snapshot, int *order, int *deferred) {
  const int positions = snapshot->count < SVR_MAX ? snapshot->count : SVR_MAX;
  bool late[SVR_MAX] = {};
  int n = 0;
  *deferred = 0;
  const bool any_marked =
      g_failover.retry_delay_s > 0 && g_marked.load(std::memory_order_relaxed) > 0;
  if (any_marked) {
    const int64_t now_us = sys_monotonic_us();
    sys_lock_guard guard(failover_lock);
    drop_expired(now_us);
    for (int i = 0; i < positions; ++i) {
      for (const record_entry &e : g_record) {
        if (same(e, snapshot->ip[i], snapshot->port[i])) late[i] = true;
      }
    }
  }
  for (int i = 0; i < positions; ++i) {
    if (snapshot->ip[i] == 0 || snapshot->port[i] == 0) continue;
    if (!late[i]) order[n++] = i;
  }
  for (int i = 0; i < positions; ++i) {
    if (snapshot->ip[i] == 0 || snapshot->port[i] == 0 || !late[i]) continue;
    order[n++] = i;
    ++*deferred;
  }
  return n;
}

bool sys_failover_mark(uint32_t ip_net, uint16_t port_net, failover_mark_kind kind) {
  if (g_failover.retry_delay_s == 0 || port_net == 0) return false;
  const int64_t now_us = sys_monotonic_us();
  sys_lock_guard guard(failover_lock);
  record_entry *slot = nullptr;
  for (record_entry &e : g_record) {
    if (same(e, ip_net, port_net)) {
      slot = &e;
      break;
    }
    if (slot == nullptr && e.port == 0) slot = &e;
  }
  if (slot == nullptr) {
    // Full: the oldest mark gives way, as it is the nearest to expiring.
    slot = &g_record[0];
    for (record_entry &e : g_record) {
      if (e.mark_us < slot->mark_us) slot = &e;
    }
  } else if (slot->port == 0) {
    g_marked.fetch_add(1, std::memory_order_relaxed);
  } else if (slot->kind > kind) {
    // Marking again never lowers a kind: a server that accepts connections
    // and hangs stays marked for its silence until it answers.
    kind = slot->kind;
  }
  *slot = record_entry{ip_net, port_net, now_us, kind};
  return true;
}

namespace {

void clear(uint32_t ip_net, uint16_t port_net, bool no_reply_too) {
  if (g_marked.load(std::memory_order_relaxed) == 0) return;
  sys_lock_guard guard(failover_lock);
  for (record_entry &e : g_record) {
    if (same(e, ip_net, port_net) && (no_reply_too || e.kind == FAILOVER_NO_CONNECT)) {
      e.port = 0;
      g_marked.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

void sys_failover_forget(uint32_t ip_net, uint16_t port_net) { clear(ip_net, port_net, false); }

void sys_failover_answered(uint32_t ip_net, uint16_t port_net) { clear(ip_net, port_net, true); }
