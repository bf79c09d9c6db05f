// SPDX-License-Identifier: MIT
// The record of servers that did not answer, and of how long a connection
// to each server takes.
//
// Marks: a server whose connection attempt ran out its wait, that refused
// it, or that accepted a connection and sent no byte of its reply, is tried
// after every other server for the retry delay, so that one silent server
// costs one wait, not one per call. A reply that arrives but fails its tests
// marks nothing. Each mark keeps its kind: a connection clears a mark of a
// refusal or of a connection that ran out, while only a reply clears a mark
// of a server that gave none (it still accepts connections while it hangs).
// The kinds are ordered, and a server marked again keeps the higher of the
// two.
//
// Once the delay has passed, the first call that orders the servers takes
// the server's probe: it tries the server in its own place, while the other
// calls keep it last until the probe ends (its verdict marks the server anew
// or clears the mark) or its lease runs out after one socket time-out. A
// probe that ends without a verdict arms the mark for another delay; a mark
// that nobody probes within another delay is dropped.
//
// Connection times: each server that connected has a smoothed connection
// time, from which the hedge delay comes, and a budget of hedges. They are
// read without the lock; the time is written only when a connection was slow
// or the server is new, and the budget only after hedges spent it, so that a
// fast network writes nothing shared.
//
// The table is small and fixed; a short lock guards its writes, never held
// across a wait. While nothing is marked, a call reads one counter and takes
// no lock.
#include "sys/sys_failover_record.h"

#include <atomic>

#include "sys/sys_lock.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_transfer.h"

sys_lock failover_lock;

namespace {

// Enough for the ten slots and a few gateway addresses that changed.
constexpr int RECORD_MAX = 32;

// The budget of hedges, in tenths of a hedge: each attempt that ends earns
// one, a hedge costs ten, and at most three are held. A hedge that connects
// before its first attempt gives its cost back: the server answered a SYN
// while an earlier one was lost on the way, which is loss, not a server too
// busy to answer (that one drops the hedge's SYN too).
constexpr int32_t HEDGE_COST = 10;
constexpr int32_t HEDGE_CREDIT_MAX = 3 * HEDGE_COST;

// A connection at least this slow updates the smoothed time; a faster one
// does so only while the smoothed time is above it.
constexpr int64_t SLOW_CONNECT_US = 1000;
// A connection that took longer most likely had its first SYN lost, and
// says nothing of the path's time.
constexpr int64_t CONNECT_SAMPLE_MAX_US = 900000;
// The hedge delay: a few smoothed connection times, within bounds, and a
// fixed guess before any connection was seen.
constexpr int64_t HEDGE_FACTOR = 3;
constexpr int64_t HEDGE_MIN_US = 20000;
constexpr int64_t HEDGE_MAX_US = 500000;
constexpr int64_t HEDGE_UNKNOWN_US = 200000;

struct record_entry {
  // ip << 16 | port, both in network order; 0 marks a free entry. Read
  // without the lock, written under it.
  std::atomic<uint64_t> key;
  std::atomic<int32_t> connect_us;  // smoothed connection time; 0: none yet
  std::atomic<int32_t> credit;      // the hedge budget
  // Under failover_lock:
  bool marked;
  failover_mark_kind kind;
  int64_t mark_us;   // when the server was marked (or its mark armed again)
  int64_t used_us;   // when the entry was taken or its time written
  int64_t lease_us;  // when the probe's lease runs out; 0: no probe
  uint32_t lease_id;
};

record_entry g_record[RECORD_MAX];
std::atomic<int> g_marked{0};
uint32_t g_lease_ids = 0;  // under failover_lock

uint64_t key_of(uint32_t ip, uint16_t port) { return port == 0 ? 0 : (uint64_t{ip} << 16 | port); }

// The entry of a server, or null; takes no lock.
record_entry *find(uint64_t key) {
  for (record_entry &e : g_record) {
    if (e.key.load(std::memory_order_relaxed) == key) return &e;
  }
  return nullptr;
}

void unmark(record_entry &e) {
  if (!e.marked) return;
  e.marked = false;
  e.lease_us = 0;
  g_marked.fetch_sub(1, std::memory_order_relaxed);
}

// The entry of a server, taken for it when it has none. Holds failover_lock.
// When the table is full, an unmarked entry used least recently gives way,
// or, when all are marked, the oldest mark, as it is the nearest to expiring.
record_entry &entry_for(uint64_t key, int64_t now_us) {
  record_entry *e = find(key);
  if (e != nullptr) return *e;
  for (record_entry &f : g_record) {
    if (f.key.load(std::memory_order_relaxed) == 0) {
      e = &f;
      break;
    }
  }
  if (e == nullptr) {
    for (record_entry &f : g_record) {
      if (!f.marked && (e == nullptr || f.used_us < e->used_us)) e = &f;
    }
  }
  if (e == nullptr) {
    e = &g_record[0];
    for (record_entry &f : g_record) {
      if (f.mark_us < e->mark_us) e = &f;
    }
  }
  unmark(*e);
  e->key.store(key, std::memory_order_relaxed);
  e->connect_us.store(0, std::memory_order_relaxed);
  e->credit.store(HEDGE_CREDIT_MAX, std::memory_order_relaxed);
  e->kind = FAILOVER_REFUSED;
  e->mark_us = now_us;
  e->used_us = now_us;
  return *e;
}

bool is_probe_of(const record_entry &e, const failover_probe &p) {
  return p.id != 0 && e.marked && e.lease_us != 0 && e.lease_id == p.id &&
         e.key.load(std::memory_order_relaxed) == key_of(p.ip, p.port);
}

}  // namespace

void sys_failover_reset() {
  for (record_entry &e : g_record) {
    e.key.store(0, std::memory_order_relaxed);
    e.connect_us.store(0, std::memory_order_relaxed);
    e.credit.store(0, std::memory_order_relaxed);
    e.marked = false;
    e.kind = FAILOVER_REFUSED;
    e.mark_us = 0;
    e.used_us = 0;
    e.lease_us = 0;
    e.lease_id = 0;
  }
  g_marked.store(0, std::memory_order_relaxed);
}

int sys_failover_order(const svr_table *snapshot, int *order, int *deferred,
                       failover_probe *probes) {
  const int positions = snapshot->count < SVR_MAX ? snapshot->count : SVR_MAX;
  bool late[SVR_MAX] = {};
  failover_probe taken[SVR_MAX] = {};
  int n = 0;
  *deferred = 0;
  const bool any_marked =
      g_failover.retry_delay_s > 0 && g_marked.load(std::memory_order_relaxed) > 0;
  if (any_marked) {
    const int64_t now_us = sys_monotonic_us();
    const int64_t delay_us = int64_t{g_failover.retry_delay_s} * 1000000;
    const int64_t lease_len_us = int64_t{sock_timeout > 0 ? sock_timeout : 1} * 1000000;
    sys_lock_guard guard(failover_lock);
    for (record_entry &e : g_record) {
      if (!e.marked) continue;
      const bool leased = e.lease_us != 0 && now_us < e.lease_us;
      // A mark that no call probed within a second delay is of a server no
      // call orders any more.
      if (!leased && now_us - e.mark_us >= 2 * delay_us) unmark(e);
    }
    for (int i = 0; i < positions; ++i) {
      record_entry *e = find(key_of(snapshot->ip[i], snapshot->port[i]));
      if (e == nullptr || !e->marked) continue;
      const bool leased = e->lease_us != 0 && now_us < e->lease_us;
      if (probes != nullptr && !leased && now_us - e->mark_us >= delay_us) {
        e->lease_us = now_us + lease_len_us;
        if (++g_lease_ids == 0) ++g_lease_ids;  // 0 names no probe
        e->lease_id = g_lease_ids;
        taken[i] = failover_probe{snapshot->ip[i], snapshot->port[i], e->lease_id};
      } else if (leased || now_us - e->mark_us < delay_us) {
        late[i] = true;
      }
    }
  }
  for (int i = 0; i < positions; ++i) {
    if (snapshot->ip[i] == 0 || snapshot->port[i] == 0) continue;
    if (late[i]) continue;
    if (probes != nullptr) probes[n] = taken[i];
    order[n++] = i;
  }
  for (int i = 0; i < positions; ++i) {
    if (snapshot->ip[i] == 0 || snapshot->port[i] == 0 || !late[i]) continue;
    if (probes != nullptr) probes[n] = failover_probe{};
    order[n++] = i;
    ++*deferred;
  }
  return n;
}

bool sys_failover_mark(uint32_t ip_net, uint16_t port_net, failover_mark_kind kind) {
  if (g_failover.retry_delay_s == 0 || port_net == 0) return false;
  const int64_t now_us = sys_monotonic_us();
  sys_lock_guard guard(failover_lock);
  record_entry &e = entry_for(key_of(ip_net, port_net), now_us);
  if (!e.marked) {
    e.marked = true;
    g_marked.fetch_add(1, std::memory_order_relaxed);
  } else if (e.kind > kind) {
    // Marking again never lowers a kind: a server that accepts connections
    // and hangs stays marked for its silence until it answers.
    kind = e.kind;
  }
  e.kind = kind;
  e.mark_us = now_us;
  e.lease_us = 0;
  return true;
}

void sys_failover_probe_end(const failover_probe &probe, bool rearm) {
  if (probe.id == 0) return;
  const int64_t now_us = sys_monotonic_us();
  sys_lock_guard guard(failover_lock);
  record_entry *e = find(key_of(probe.ip, probe.port));
  if (e == nullptr || !is_probe_of(*e, probe)) return;
  if (rearm) {
    e->mark_us = now_us;
    e->lease_us = 0;
  } else {
    unmark(*e);
  }
}

namespace {

void clear(uint32_t ip_net, uint16_t port_net, bool no_reply_too) {
  if (g_marked.load(std::memory_order_relaxed) == 0) return;
  sys_lock_guard guard(failover_lock);
  record_entry *e = find(key_of(ip_net, port_net));
  if (e != nullptr && (no_reply_too || e->kind < FAILOVER_NO_REPLY)) unmark(*e);
}

}  // namespace

void sys_failover_forget(uint32_t ip_net, uint16_t port_net) { clear(ip_net, port_net, false); }

void sys_failover_answered(uint32_t ip_net, uint16_t port_net) { clear(ip_net, port_net, true); }

void sys_failover_connected(uint32_t ip_net, uint16_t port_net, int64_t took_us) {
  const uint64_t key = key_of(ip_net, port_net);
  if (key == 0) return;
  record_entry *e = find(key);
  if (e != nullptr) {
    if (e->credit.load(std::memory_order_relaxed) < HEDGE_CREDIT_MAX) {
      e->credit.fetch_add(1, std::memory_order_relaxed);
    }
    const int32_t known = e->connect_us.load(std::memory_order_relaxed);
    const bool slow = took_us >= SLOW_CONNECT_US || (known >= SLOW_CONNECT_US && took_us < known);
    if (known != 0 && !slow) {
      sys_failover_forget(ip_net, port_net);
      return;
    }
  }
  if (took_us < CONNECT_SAMPLE_MAX_US) {
    const int64_t now_us = sys_monotonic_us();
    sys_lock_guard guard(failover_lock);
    record_entry &f = entry_for(key, now_us);
    const int64_t known = f.connect_us.load(std::memory_order_relaxed);
    const int64_t sample = took_us > 0 ? took_us : 1;
    // Smoothed as TCP smooths its round-trip time: an eighth of each sample.
    const int64_t next = known == 0 ? sample : known + (sample - known) / 8;
    f.connect_us.store(static_cast<int32_t>(next > 0 ? next : 1), std::memory_order_relaxed);
    f.used_us = now_us;
  }
  sys_failover_forget(ip_net, port_net);
}

void sys_failover_attempt_ended(uint32_t ip_net, uint16_t port_net) {
  record_entry *e = find(key_of(ip_net, port_net));
  if (e != nullptr && e->credit.load(std::memory_order_relaxed) < HEDGE_CREDIT_MAX) {
    e->credit.fetch_add(1, std::memory_order_relaxed);
  }
}

int64_t sys_failover_connect_us(uint32_t ip_net, uint16_t port_net) {
  const uint64_t key = key_of(ip_net, port_net);
  const record_entry *e = key != 0 ? find(key) : nullptr;
  return e != nullptr ? e->connect_us.load(std::memory_order_relaxed) : 0;
}

int64_t sys_failover_hedge_delay_us(uint32_t ip_net, uint16_t port_net) {
  const int32_t fixed = g_failover.hedge_ms;
  if (fixed == 0) return 0;
  if (fixed > 0) return int64_t{fixed} * 1000;
  const uint64_t key = key_of(ip_net, port_net);
  const record_entry *e = key != 0 ? find(key) : nullptr;
  const int64_t known = e != nullptr ? e->connect_us.load(std::memory_order_relaxed) : 0;
  if (known == 0) return HEDGE_UNKNOWN_US;
  const int64_t d = HEDGE_FACTOR * known;
  return d < HEDGE_MIN_US ? HEDGE_MIN_US : (d > HEDGE_MAX_US ? HEDGE_MAX_US : d);
}

void sys_failover_hedge_won(uint32_t ip_net, uint16_t port_net) {
  record_entry *e = find(key_of(ip_net, port_net));
  if (e == nullptr) return;
  int32_t c = e->credit.load(std::memory_order_relaxed);
  while (c < HEDGE_CREDIT_MAX) {
    const int32_t next = c + HEDGE_COST < HEDGE_CREDIT_MAX ? c + HEDGE_COST : HEDGE_CREDIT_MAX;
    if (e->credit.compare_exchange_weak(c, next, std::memory_order_relaxed)) return;
  }
}

bool sys_failover_take_hedge(uint32_t ip_net, uint16_t port_net) {
  const uint64_t key = key_of(ip_net, port_net);
  if (key == 0) return false;
  record_entry *e = find(key);
  if (e == nullptr) {
    sys_lock_guard guard(failover_lock);
    e = &entry_for(key, sys_monotonic_us());
  }
  int32_t c = e->credit.load(std::memory_order_relaxed);
  while (c >= HEDGE_COST) {
    if (e->credit.compare_exchange_weak(c, c - HEDGE_COST, std::memory_order_relaxed)) return true;
  }
  return false;
}
